// Roll and pitch from the simulator's attitude quaternion.
//
// The telemetry quaternion comes in x, y, z, w order (w last) in a y-up world
// whose body axes are x to the right, y up and z forward. Rather than pick an
// Euler convention, the aircraft's own axes are rotated into the world and
// read back: pitch is how far the nose points above the horizon, roll is how
// far the right wing has dropped, so both are independent of heading and of
// the world's handedness.

const DEG = 180 / Math.PI;

// Returns { roll, pitch } in degrees: roll positive when the right wing is
// down (rolled right), -180..180; pitch positive nose up, -90..90. A
// quaternion that is not a usable rotation gives level flight and valid false.
export function attitude(q) {
  if (!Array.isArray(q) || q.length !== 4) return { roll: 0, pitch: 0, valid: false };
  let [x, y, z, w] = q.map(Number);
  const n = Math.hypot(x, y, z, w);
  if (!Number.isFinite(n) || n < 1e-9) return { roll: 0, pitch: 0, valid: false };
  x /= n;
  y /= n;
  z /= n;
  w /= n;
  // World y components of the rotated body axes (rows of the rotation matrix).
  const forwardY = 2 * (y * z - w * x);
  const rightY = 2 * (x * y + w * z);
  const upY = 1 - 2 * (x * x + z * z);
  const pitch = Math.asin(Math.max(-1, Math.min(1, forwardY))) * DEG;
  const roll = Math.atan2(-rightY, upY) * DEG;
  return { roll, pitch, valid: true };
}

// The horizon as the pilot sees it from the cockpit: rolled right, the
// world turns the other way (counter-clockwise on screen); nose up, the
// horizon sinks. Returns the SVG transform for the world layer, with
// `pxPerDeg` user units per degree of pitch.
export function horizonTransform({ roll, pitch }, pxPerDeg) {
  const r = Math.round(-roll * 10) / 10 || 0;
  const dy = Math.round(pitch * pxPerDeg * 10) / 10 || 0;
  return `rotate(${r}) translate(0 ${dy})`;
}
