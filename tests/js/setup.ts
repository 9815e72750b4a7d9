// Every test file starts as the app does: the reactions that cross subsystems are connected.
import { connectHooks } from '../../front/app/hooks';

connectHooks();
