// What client work asks of the subsystems above it: photo folders for a booked project, the
// calendar and the clients site when a project is removed. The app's top floor connects each
// handler at start-up (front/app/hooks.ts), so no work module imports a higher layer. A handler
// not connected is skipped: these are side steps the project's own records never wait for.

export interface WorkHooks {
  // Makes the photo folders of a project that has just been booked.
  onProjectBooked?(projectId: string): Promise<void>;
  // Removes a booking's event from the calendar it was put in.
  removeCalendarEvent?(bookingId: string): Promise<void>;
  // Deletes a project's folder (portal, proposal, invoice, brief and gallery pages) on the clients site.
  deleteClientFolders?(slug: string): Promise<void>;
  // Publishes the open booking slots again.
  publishSlots?(): Promise<void>;
}

export const WORK_HOOKS: WorkHooks = {};
