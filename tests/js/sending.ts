// Mail sending as a test needs it: the settings a send requires, and the core's SMTP server.

import { beforeEach } from 'vitest';
import type { OutgoingEmail } from '../../framework/js/commands';

// The server, who the mail is from and the postal address every pitch carries.
export const SENDING_READY = {
  smtpHost: 'smtp.example',
  smtpUsername: 'arlo',
  fromEmail: 'arlo@harborlight.photo',
  fromName: 'Arlo Reyes',
  postalAddress: '12 Pier St, Springfield, PA',
};

interface SmtpServer<M> {
  // What went out, in order.
  mails: M[];
  // While set, each send fails with this text.
  refuse: string | null;
  // While set, each send waits for it before going out (or failing).
  hold: Promise<void> | null;
  // The core's smtp_send, for a page's commands.
  send(args: Record<string, unknown>): Promise<string>;
}

// The core's SMTP server for a test file, answering each send it takes with `answer`; empty,
// neither refusing nor holding, at the start of each test.
export function useSmtpServer<M = OutgoingEmail>(answer: string): SmtpServer<M> {
  const smtp: SmtpServer<M> = {
    mails: [],
    refuse: null,
    hold: null,
    async send(args) {
      if (smtp.hold) await smtp.hold;
      if (smtp.refuse) throw smtp.refuse;
      smtp.mails.push((args as { email: M }).email);
      return answer;
    },
  };
  beforeEach(() => {
    smtp.mails = [];
    smtp.refuse = null;
    smtp.hold = null;
  });
  return smtp;
}
