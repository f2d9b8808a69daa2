// Deterministic byte pattern for large transfers: the local application sends
// it and the tests recompute its checksum without holding it in memory.
import { createHash } from 'node:crypto';

const blockSize = 64 * 1024;

// A fixed 64 KiB block from a small linear congruential generator.
function makeBlock() {
  const block = Buffer.alloc(blockSize);
  let x = 0x12345678;
  for (let i = 0; i < blockSize; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    block[i] = x >>> 24;
  }
  return block;
}

export const patternBlock = makeBlock();

// Yields `size` bytes of the pattern in pieces of at most 64 KiB.
export function* patternChunks(size) {
  let left = size;
  while (left > 0) {
    const n = Math.min(left, blockSize);
    yield patternBlock.subarray(0, n);
    left -= n;
  }
}

// SHA-256 (hex) of the first `size` bytes of the pattern.
export function patternSha256(size) {
  const h = createHash('sha256');
  for (const chunk of patternChunks(size)) h.update(chunk);
  return h.digest('hex');
}
