// Shared by the Node peers (relay.js, tunnel_client.js): what they give the
// Yamux library: a silent component logger, and the byte chunks of a
// WebSocket's binary messages as one input stream.

// A queue of byte chunks read by the Yamux session as its input.
export class ChunkQueue {
  constructor() { this.items = []; this.waiter = null; this.done = false; }
  push(chunk) { this.items.push(chunk); this.wake(); }
  end() { this.done = true; this.wake(); }
  wake() { const w = this.waiter; this.waiter = null; if (w) w(); }
  async *[Symbol.asyncIterator]() {
    for (;;) {
      if (this.items.length > 0) { yield this.items.shift(); continue; }
      if (this.done) return;
      await new Promise((resolve) => { this.waiter = resolve; });
    }
  }
}

// The Yamux library wants a component logger; its debug output is not needed.
const silentLog = Object.assign(() => {}, { error: () => {}, trace: () => {}, enabled: false });
export const componentLogger = { forComponent: () => silentLog };
