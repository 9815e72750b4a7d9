// Cards of the project page that belong to higher subsystems (galleries). The app's top floor
// fills the slots at start-up, so the page never imports a higher layer; an empty slot shows
// nothing.

import type { ComponentType } from 'react';
import type { Go } from '../../core/ui/routes';
import type { Project } from '../clients';

export interface ProjectCardProps {
  project: Project;
  navigate: Go;
}

export const PROJECT_CARDS: { galleries?: ComponentType<ProjectCardProps> } = {};
