// A slow link for the upload benchmarks: a loopback TCP relay to a peer whose two directions each
// pass through one token bucket, shared by every connection, as a home line's uplink and downlink
// are. Runs in the benchmark's own process, so whatever it runs beside the relay must not block
// the event loop (spawn, never spawnSync, while a transfer is timed).

import { type Server, type Socket, connect, createServer } from 'node:net';
import { Transform, type TransformCallback } from 'node:stream';

export interface Relay {
  port: number;
  /** Bytes passed each way since the start or the last reset. */
  bytes(): { up: number; down: number };
  reset(): void;
  close(): Promise<void>;
}

// Tokens are bytes. Waiters are served in arrival order, so connections share the rate in turn.
class TokenBucket {
  private tokens: number;
  private last = performance.now();
  private readonly waiting: { n: number; go: () => void }[] = [];
  private timer: NodeJS.Timeout | null = null;

  // Pieces of at most `piece` bytes; the bucket holds four of them, so a timer that fires late
  // (Node's run a millisecond or more behind) costs no rate.
  constructor(
    private readonly rate: number,
    readonly piece: number,
    private readonly depth = 4 * piece,
  ) {
    this.tokens = depth;
  }

  take(n: number): Promise<void> {
    return new Promise((go) => {
      this.waiting.push({ n, go });
      this.pump();
    });
  }

  private pump(): void {
    const now = performance.now();
    this.tokens = Math.min(this.depth, this.tokens + ((now - this.last) * this.rate) / 1000);
    this.last = now;
    while (this.waiting.length && this.tokens >= this.waiting[0]!.n) {
      const w = this.waiting.shift()!;
      this.tokens -= w.n;
      w.go();
    }
    if (this.waiting.length && !this.timer) {
      const ms = Math.max(1, Math.ceil(((this.waiting[0]!.n - this.tokens) * 1000) / this.rate));
      this.timer = setTimeout(() => {
        this.timer = null;
        this.pump();
      }, ms);
    }
  }

  stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

// Passes each chunk on in the bucket's pieces, each once it has its tokens.
class Shaper extends Transform {
  constructor(
    private readonly bucket: TokenBucket,
    private readonly count: (n: number) => void,
  ) {
    super();
  }

  override _transform(chunk: Buffer, _enc: BufferEncoding, done: TransformCallback): void {
    void (async () => {
      for (let at = 0; at < chunk.length; at += this.bucket.piece) {
        const piece = chunk.subarray(at, at + this.bucket.piece);
        await this.bucket.take(piece.length);
        this.count(piece.length);
        this.push(piece);
      }
    })().then(() => done(), done);
  }
}

/** Relays 127.0.0.1:<port> to `target`, each direction at `bytesPerSecond`. */
export async function startRelay(target: { host: string; port: number }, bytesPerSecond: number, piece = 16 * 1024): Promise<Relay> {
  const upBucket = new TokenBucket(bytesPerSecond, piece);
  const downBucket = new TokenBucket(bytesPerSecond, piece);
  let up = 0;
  let down = 0;
  const sockets = new Set<Socket>();
  // Half-open allowed: an end passes through the shaper after the data queued ahead of it.
  const server: Server = createServer({ allowHalfOpen: true }, (client) => {
    const peer = connect({ port: target.port, host: target.host, allowHalfOpen: true });
    for (const s of [client, peer]) {
      // As ssh and sftp set on their own sockets: without it, Nagle's wait for the last small
      // write's ACK adds a delayed ACK (tens of ms) to each of sftp's open and close requests.
      s.setNoDelay(true);
      sockets.add(s);
      s.once('close', () => sockets.delete(s));
    }
    const end = () => {
      client.destroy();
      peer.destroy();
    };
    client.once('error', end);
    peer.once('error', end);
    client.pipe(new Shaper(upBucket, (n) => (up += n))).pipe(peer);
    peer.pipe(new Shaper(downBucket, (n) => (down += n))).pipe(client);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: (server.address() as { port: number }).port,
    bytes: () => ({ up, down }),
    reset: () => {
      up = 0;
      down = 0;
    },
    close: () =>
      new Promise<void>((r) => {
        for (const s of sockets) s.destroy();
        upBucket.stop();
        downBucket.stop();
        server.close(() => r());
      }),
  };
}
