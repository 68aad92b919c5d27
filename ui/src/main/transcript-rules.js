// The arithmetic of a long transcript shown a window at a time: each line's height (measured
// once shown, estimated from its length until then), where a line sits, which lines a view
// needs, and which line keeps the reader's place when the transcript is replaced.

// Heights by line with their running sums (a Fenwick tree): where a line starts and which line
// sits at a given offset cost a few steps each, and one height changes without a full sum.
export class LineHeights {
  constructor(estimates) {
    const count = estimates.length;
    this.count = count;
    this.heights = estimates instanceof Float64Array ? estimates : Float64Array.from(estimates);
    this.measured = new Uint8Array(count);
    this.tree = new Float64Array(count + 1);
    this.rebuild();
  }

  rebuild() {
    const { tree, heights, count } = this;
    tree.fill(0);
    for (let i = 0; i < count; i += 1) {
      tree[i + 1] += heights[i];
      const parent = i + 1 + ((i + 1) & -(i + 1));
      if (parent <= count) tree[parent] += tree[i + 1];
    }
  }

  get(index) {
    return this.heights[index];
  }

  isMeasured(index) {
    return this.measured[index] === 1;
  }

  // Sets a line's height; gives the change.
  set(index, height, measured = true) {
    const delta = height - this.heights[index];
    if (measured) this.measured[index] = 1;
    if (delta === 0) return 0;
    this.heights[index] = height;
    for (let i = index + 1; i <= this.count; i += i & -i) this.tree[i] += delta;
    return delta;
  }

  // The lines not yet measured take new estimates (the measured ones keep their heights).
  reestimate(estimates) {
    for (let i = 0; i < this.count; i += 1) if (!this.measured[i]) this.heights[i] = estimates[i];
    this.rebuild();
  }

  // Where line `index` starts: the heights of the lines before it.
  offsetOf(index) {
    let sum = 0;
    for (let i = Math.min(index, this.count); i > 0; i -= i & -i) sum += this.tree[i];
    return sum;
  }

  total() {
    return this.offsetOf(this.count);
  }

  // The line that covers `offset` (the first whose end lies beyond it), held to the lines.
  indexAt(offset) {
    if (this.count === 0) return 0;
    if (offset <= 0) return 0;
    let index = 0;
    let rest = offset;
    let step = 1;
    while (step * 2 <= this.count) step *= 2;
    for (; step > 0; step >>= 1) {
      const next = index + step;
      if (next <= this.count && this.tree[next] <= rest) {
        index = next;
        rest -= this.tree[next];
      }
    }
    return Math.min(index, this.count - 1);
  }
}

// A line's width in narrow characters: ideographs, kana, Hangul and full-width forms count two.
export function textUnits(text) {
  const value = String(text ?? "");
  let units = value.length;
  for (let i = 0; i < value.length; i += 1) {
    const c = value.charCodeAt(i);
    if (
      (c >= 0x2e80 && c <= 0xa4cf) ||
      (c >= 0xac00 && c <= 0xd7a3) ||
      (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xff00 && c <= 0xff60)
    )
      units += 1;
  }
  return units;
}

// Every line's width in narrow characters, guessed from its stored length: a few lines spread
// over the transcript are counted exactly (the stored speaker and times off, wide characters
// twice), and their ratio to their stored length is taken for all. Counting every character of
// 100,000 lines would hold the opening up for a guess that the shown lines correct anyway.
export function guessedUnits(lengths, unitsOf, samples = 256) {
  const count = lengths.length;
  let stored = 0;
  let counted = 0;
  const step = Math.max(1, Math.floor(count / samples));
  for (let i = 0; i < count; i += step) {
    stored += lengths[i];
    counted += unitsOf(i);
  }
  const ratio = stored > 0 ? counted / stored : 1;
  const out = new Float64Array(count);
  for (let i = 0; i < count; i += 1) out[i] = lengths[i] * ratio;
  return out;
}

// A line's height before it is shown: its chrome (speaker row, bubble padding, the gap to the
// next) and as many rows of text as its length fills at the bubble's width.
// metrics: {chromePx, rowPx, unitsPerRow}.
export function estimateHeight(units, metrics) {
  const rows = Math.max(1, Math.ceil(units / Math.max(1, metrics.unitsPerRow)));
  return metrics.chromePx + rows * metrics.rowPx;
}

// estimateHeight of every line, in one plain loop (100,000 lines at the opening).
export function estimateHeights(units, metrics) {
  const out = new Float64Array(units.length);
  const per = Math.max(1, metrics.unitsPerRow);
  const { chromePx, rowPx } = metrics;
  for (let i = 0; i < units.length; i += 1) {
    const rows = Math.ceil(units[i] / per);
    out[i] = chromePx + (rows > 1 ? rows : 1) * rowPx;
  }
  return out;
}

// The chrome that the shown lines tell: for each shown line its measured height less the rows
// its length would fill; the median, so one odd line does not move the rest.
export function learnedChrome(samples, metrics) {
  const values = samples
    .map(
      ({ units, height }) => height - Math.max(1, Math.ceil(units / Math.max(1, metrics.unitsPerRow))) * metrics.rowPx,
    )
    .filter((value) => Number.isFinite(value) && value > 0)
    .sort((a, b) => a - b);
  return values.length === 0 ? metrics.chromePx : values[Math.floor(values.length / 2)];
}

// The lines to have in the document for a view of `height` px at `top` (offsets within the
// list): those it shows and `overscan` px either side, never more than `maxLines`, and kept
// around the view when they would be.
export function visibleRange(heights, top, height, overscan, maxLines) {
  const count = heights.count;
  if (count === 0) return { from: 0, to: 0 };
  const first = heights.indexAt(Math.max(0, top));
  const last = heights.indexAt(top + Math.max(0, height));
  let from = heights.indexAt(Math.max(0, top - overscan));
  let to = Math.min(count, heights.indexAt(top + Math.max(0, height) + overscan) + 1);
  if (to - from > maxLines) {
    // The view itself first, then what room is left split either side.
    const room = Math.max(0, maxLines - (last + 1 - first));
    from = Math.max(from, first - Math.floor(room / 2));
    to = Math.min(to, Math.max(last + 1, from + maxLines));
    from = Math.max(0, Math.min(from, to - maxLines));
  }
  return { from, to };
}

// After a replacement, the line of the new transcript that keeps the reader's place: the line
// that was at the top when it is still there, else the nearest of its neighbours that is (the
// following one first at the same distance), at the occurrence nearest where it was; the same
// index, held to the new lines, when nothing remains. Lines are matched by their stored text.
// Gives {index, same} (same: the very line that was at the top).
export function keptLine(oldKeys, newKeys, index) {
  if (newKeys.length === 0) return { index: 0, same: false };
  const at = Math.max(0, Math.min(index, oldKeys.length - 1));
  if (at < newKeys.length && newKeys[at] === oldKeys[at]) return { index: at, same: true };
  const where = new Map();
  newKeys.forEach((key, i) => {
    const list = where.get(key);
    if (list) list.push(i);
    else where.set(key, [i]);
  });
  const nearest = (list, target) => {
    let best = list[0];
    for (const i of list) if (Math.abs(i - target) < Math.abs(best - target)) best = i;
    return best;
  };
  for (let d = 0; d < oldKeys.length; d += 1) {
    for (const c of d === 0 ? [at] : [at + d, at - d]) {
      if (c < 0 || c >= oldKeys.length) continue;
      const list = where.get(oldKeys[c]);
      if (list) return { index: nearest(list, c), same: d === 0 };
    }
  }
  return { index: Math.min(at, newKeys.length - 1), same: false };
}

// Where each find of a searched text falls among its pieces (starts: where each piece begins,
// ascending): the piece's number and the find's position inside it. Finds run forwards.
export function piecesOf(finds, starts) {
  const out = [];
  let f = 0;
  for (const at of finds) {
    while (f + 1 < starts.length && starts[f + 1] <= at) f += 1;
    out.push({ piece: f, from: at - starts[f] });
  }
  return out;
}
