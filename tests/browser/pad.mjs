// Pen input for the simulated 0x8421 pad (5:3), given in ink-buffer pixels of
// the default signing window (ink buffer 464 x 241), and what the pad SDK
// makes of it.
export const INK_W = 464;
export const INK_H = 241;
export const PAD = 1;          // handle of the pad the default scenario attaches
export const PRESSURE = 600;   // raw pressure of every pen-down sample

const f = Math.fround;

// Surface units of the 0x8421: x' 0..8320 across, y' 624..5616 down the ink area.
export function toSurface([px, py]) {
  return [Math.round((px * 8320) / INK_W), Math.round(624 + (py * 4992) / INK_H)];
}

// The packet coordinates the SDK computes (single precision, multiply first),
// truncated as the service records them.
export function recordedPixel([xs, ys]) {
  return [Math.trunc(f(f(INK_W * xs) / 8320)), Math.trunc(f(f(INK_H * (ys - 624)) / 4992))];
}

// Plays one stroke through the pad at 200 reports/s and waits until the pad
// has sent all of it. The 0x8421 swaps its axes: raw x = 6240 - y', raw y = x'.
export async function stroke(devsim, pixels, pressure = PRESSURE) {
  const pts = pixels.map((p) => {
    const [xs, ys] = toSurface(p);
    return `${6240 - ys},${xs},${pressure}`;
  });
  await devsim.ok(`stroke ${PAD} ${pts.join(' ')} rate=200`);
  await devsim.ok(`wait-idle ${PAD} 20000`);
}

// The points the service records for one stroke: the pen-down point with
// pressure 0, every further sample with its pressure, and the lift at the
// last position with pressure 0.
export function recordedPoints(pixels, pressure = PRESSURE) {
  const px = pixels.map((p) => recordedPixel(toSurface(p)));
  const out = [[...px[0], 0]];
  for (let i = 1; i < px.length; i++) out.push([...px[i], pressure]);
  out.push([...px[px.length - 1], 0]);
  return out;
}

// 6-byte little-endian records, base64.
export function sourceDataOf(points) {
  const b = Buffer.alloc(points.length * 6);
  points.forEach(([x, y, p], i) => { b.writeUInt16LE(x, i * 6); b.writeUInt16LE(y, i * 6 + 2); b.writeUInt16LE(p, i * 6 + 4); });
  return b.toString('base64');
}

// A zigzag of n points across the box (x0, y0)-(x1, y1).
export function zigzag(n, x0, y0, x1, y1) {
  const pts = [];
  for (let i = 0; i < n; i++) {
    const x = Math.round(x0 + ((x1 - x0) * i) / (n - 1));
    pts.push([x, i % 2 ? y1 : y0]);
  }
  return pts;
}

// A straight line of n points.
export function line(n, x0, y0, x1, y1) {
  const pts = [];
  for (let i = 0; i < n; i++) {
    pts.push([Math.round(x0 + ((x1 - x0) * i) / (n - 1)), Math.round(y0 + ((y1 - y0) * i) / (n - 1))]);
  }
  return pts;
}

// A handwriting-like wave: n samples from x0 to x1 around the line yc, with
// `periods` full swings of the given amplitude; neighbouring samples lie a
// few pixels apart as they do at 200 reports/s.
export function wave(n, x0, x1, yc, amp, periods) {
  const pts = [];
  for (let i = 0; i < n; i++) {
    const t = i / (n - 1);
    pts.push([Math.round(x0 + (x1 - x0) * t), Math.round(yc + amp * Math.sin(2 * Math.PI * periods * t))]);
  }
  return pts;
}
