// The core's commands, by name: what each takes and what it resolves to. Keep in step with the
// command table in src/lib/commands.cpp (tests/js/commands.test.ts compares the two).

// The connection to the photographer's hosting; the password comes from the keyring.
export interface SftpConfig {
  host: string;
  port: number;
  username: string;
  basePath: string;
  // "ftp" or "ftps"; anything else is SFTP.
  protocol?: string | null;
  // The server key fingerprint the user accepted after it changed.
  trustKey?: string | null;
}

// A file's size, and its text from the offset on (at most 8 MiB).
export interface ReadResult {
  size: number;
  text: string;
}

// Payload of "upload-progress".
export interface UploadProgress {
  job: string;
  done: number;
  total: number;
}

export interface Commands {
  secret_get: { args: { key: string }; result: string | null };
  secret_set: { args: { key: string; value: string }; result: null };
  secret_delete: { args: { key: string }; result: null };
  sftp_upload: { args: { config: SftpConfig; job: string; files: { local: string; remote: string }[] }; result: number };
  sftp_publish: { args: { config: SftpConfig; files: { path: string; base64: string }[] }; result: number };
  sftp_read: { args: { config: SftpConfig; path: string; offset: number }; result: ReadResult };
  sftp_read_many: { args: { config: SftpConfig; reads: { path: string; offset: number }[] }; result: ReadResult[] };
  sftp_remove_files: { args: { config: SftpConfig; files: string[] }; result: number };
  sftp_list_dirs: { args: { config: SftpConfig; folder: string }; result: string[] };
  sftp_delete: { args: { config: SftpConfig; folders: string[] }; result: number };
  sftp_test: { args: { config: SftpConfig }; result: string };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];
