// The reactions that cross subsystems, connected once at start-up. A lower subsystem calls its
// hook; the handler here loads the higher module that acts, on first use.

import { Suspense, createElement, lazy } from 'react';
import { db } from '../core/data/db';
import { GALLERY_HOOKS } from '../galleries/hooks';
import { LEAD_HOOKS } from '../leads/shared/hooks';
import { INBOX_HOOKS } from '../inbox/hooks';
import { clientPagesReady } from '../pages/clientSite';
import { OUTREACH_HOOKS } from '../outreach/hooks';
import { PAGE_HOOKS } from '../pages/hooks';
import { takeDownPages } from '../pages/takeDown';
import { WORK_HOOKS } from '../work/shared/hooks';
import { PROJECT_CARDS, type ProjectCardProps } from '../work/projects/projectCards';

// The project page's Galleries card, loaded with the galleries module when a project first shows.
const LazyGalleriesCard = lazy(async () => ({ default: (await import('../galleries/GalleriesCard')).GalleriesCard }));
const GalleriesCard = (props: ProjectCardProps) =>
  createElement(Suspense, { fallback: null }, createElement(LazyGalleriesCard, props));

export function connectHooks(): void {
  PROJECT_CARDS.galleries = GalleriesCard;
  const snapshot = async () => (await import('../pages/snapshot')).snapshotPages;
  Object.assign(LEAD_HOOKS, {
    removePages: async (slugs) => (await snapshot()).removeSnapshots(slugs),
    takeDownPages: (slugs) => takeDownPages('snapshots', slugs),
    republishPage: async (lead) => {
      await (await snapshot()).publishSnapshot(lead);
    },
    draftPitch: async (leadId) => {
      await (await import('../outreach/pitch')).draftPitch(leadId);
    },
    startProject: async (leadId, person, note) => {
      const { id, title } = await (await import('../work/clients/clients')).startProjectFromLead(leadId, {
        contactName: person.name,
        email: person.email,
        phone: person.phone,
        note,
      });
      return { id, title };
    },
    moveProjects: async (leadId, move) => (await import('../work/clients/clients')).moveProjectsOfLead(leadId, move),
    exportLeads: async () => (await import('../backup/exportCsv')).exportCsv(),
  } satisfies typeof LEAD_HOOKS);
  const bookings = () => import('../work/scheduling/bookings');
  const sessions = () => import('../work/scheduling/sessions');
  const galleries = () => import('../galleries/galleries');
  const lifecycle = () => import('../galleries/lifecycle');
  Object.assign(WORK_HOOKS, {
    projectFolder: async (projectId) => (await galleries()).projectFolder(projectId),
    onProjectBooked: async (projectId) => (await galleries()).onProjectBooked(projectId),
    unlockGalleries: async (projectId) => void (await (await lifecycle()).unlockGalleries(projectId)),
    refreshProofPages: async (projectId) => (await lifecycle()).refreshProofPages(projectId),
    removeCalendarEvent: async (bookingId) => (await bookings()).removeBookingEntry(bookingId),
    closePayLinks: async (projectId) => (await import('../work/money/payLinks')).closeProjectLinks(projectId),
    publishSlots: async () => void (await (await sessions()).publishSlots()),
    moveShootBooking: async (projectId, oldStart, oldEnd) => (await bookings()).moveShootBooking(projectId, oldStart, oldEnd),
    bookShootFromPackage: async (projectId) => (await bookings()).bookShootFromPackage(projectId),
    busyTimes: async (start, end, allDay) => (await import('../work/scheduling/calendars')).busyTimes(start, end, undefined, { allDay }),
    publishPortal: async (projectId) => (await import('../work/portal/portal')).publishPortal(projectId),
    checkStudioNow: async () => (await import('./studio')).checkStudioNow(),
  } satisfies typeof WORK_HOOKS);
  Object.assign(GALLERY_HOOKS, {
    thisComputer: async () => (await import('../backup/syncEngine')).readSyncDevice(await db()),
    computerName: async (device) =>
      (await (await import('../backup/syncRuns')).listSyncDevices()).find((d) => d.id === device)?.name ?? null,
    computerSeen: async (device) => (await import('../backup/syncComputers')).computerInFolder(device),
  } satisfies typeof GALLERY_HOOKS);
  Object.assign(PAGE_HOOKS, {
    callAddress: async (s) => {
      const { bookingUrl, callType } = await sessions();
      const type = await callType();
      return type && clientPagesReady(s) ? bookingUrl(s, type) : null;
    },
    callLink: async (s, slug) => (await sessions()).callLink(s, slug),
    callBookable: async () => {
      const { callType, ensureCallBookable } = await sessions();
      await ensureCallBookable();
      return (await callType()) !== null;
    },
  } satisfies typeof PAGE_HOOKS);
  Object.assign(INBOX_HOOKS, {
    moveClashes: async (bookingId, newStart) => (await bookings()).moveClashes(bookingId, newStart),
    rescheduleBooking: async (bookingId, newStart, anyway) => (await bookings()).rescheduleBooking(bookingId, newStart, true, undefined, anyway),
    moveMail: async (bookingId, start) => (await bookings()).moveMail(bookingId, start),
  } satisfies typeof INBOX_HOOKS);
  Object.assign(OUTREACH_HOOKS, {
    regenerateFollowUp: async (leadId) => (await import('../inbox/followUps')).draftFollowUpStep(leadId, true),
  } satisfies typeof OUTREACH_HOOKS);
}
