// What client work asks of the subsystems that land later: photo folders for a booked project,
// the calendar, the bookings and the client's portal. The app's top
// floor connects each handler at start-up (front/app/hooks.ts), so no work module imports a
// higher layer. A handler not connected is skipped: nothing it would touch exists yet.

interface WorkHooks {
  // Makes the photo folders of a project that has just been booked.
  onProjectBooked?(projectId: string): Promise<void>;
  // Removes a booking's event from the calendar it was put in.
  removeCalendarEvent?(bookingId: string): Promise<void>;
  // Switches off the pay links of a project about to be removed, and keeps watching them.
  closePayLinks?(projectId: string): Promise<void>;
  // Publishes the open booking slots again.
  publishSlots?(): Promise<void>;
  // Moves a project's shoot booking from its old start to the project's new shoot time; answers
  // whether one moved.
  moveShootBooking?(projectId: string, oldStart: string | null, oldEnd: string | null): Promise<boolean>;
  // Makes the project's folder on this computer (photos, the signed agreement); answers its path.
  projectFolder?(projectId: string): Promise<string>;
  // Publishes the project's page for the client; answers its address.
  publishPortal?(projectId: string): Promise<string>;
  // Puts the shoot of a signed proposal's package on the calendar.
  bookShootFromPackage?(projectId: string): Promise<unknown>;
  // Opens the project's galleries once its invoice is paid in full. Not waited for: it marks the
  // galleries owed an unlock, then uploads for minutes in their own queues.
  unlockGalleries?(projectId: string): Promise<void>;
  // Publishes the project's proof pages again after a payment.
  refreshProofPages?(projectId: string): Promise<void>;
  // The calendars' busy intervals (ISO instants) overlapping the window; all-day events count
  // only when `allDay` asks for them. Not connected: no clash.
  busyTimes?(start: string, end: string, allDay: boolean): Promise<{ start: string; end: string }[]>;
  // Runs the client checks of the timer at once (the Clients screen's "Check now"), after any run
  // already going; answers the notes for the user. Not connected: the button is not shown.
  checkStudioNow?(): Promise<string[]>;
}

export const WORK_HOOKS: WorkHooks = {};
