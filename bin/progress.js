'use strict';
// Progress of a batch. On a terminal: one live line (files done, bytes saved,
// rate, time left) redrawn in place. Anywhere else (a pipe, a file, CI logs):
// one plain line per file as it finishes, and no control characters at all.
// Counted in other items (`unit`, such as frames) and without a size to go
// by, the line shows the count, the rate in items and the time left by count.
const { bytes, percent } = require('./table');

const CLEAR_LINE = '\r\x1b[K';
const REDRAW_MS = 100;

class Progress {
  // total: the number of files; totalBytes: their sizes added up (the time
  // left is estimated by bytes, as large files take longer).
  constructor({ total, totalBytes = 0, unit = 'files', saved = true, out = process.stdout, err = process.stderr,
    live = Boolean(out.isTTY) }) {
    this.total = total;
    this.totalBytes = totalBytes;
    this.unit = unit;
    this.showSaved = saved;
    this.out = out;
    this.err = err;
    this.live = live;
    this.done = 0;
    this.doneBytes = 0;
    this.saved = 0;
    this.start = Date.now();
    this.drawn = 0;
    this.timer = null;
    if (this.live) {
      this.draw();
      // The rate and time left move between files too.
      this.timer = setInterval(() => this.draw(), 1000);
      this.timer.unref();
    }
  }

  // A finished file: `before` bytes read, `after` bytes the result has, and
  // what happened to it ('written', 'kept: ...').
  file({ name, before, after, outcome }) {
    this.saved += before - after;
    this.step(before, () => `${name}: ${before} -> ${after} bytes (${percent(before, after)} saved), ${outcome}`);
  }

  // A finished item of `size` bytes (0 when counted by items): the live line
  // redrawn, or the count and `line()` on a line of its own.
  step(size, line) {
    this.done++;
    this.doneBytes += size;
    if (this.live) {
      if (Date.now() - this.drawn >= REDRAW_MS || this.done === this.total) this.draw();
      return;
    }
    this.out.write(`${this.count()} ${line()}\n`);
  }

  // A file that failed: counted, and its line on standard error.
  fail(name, before, line) {
    this.done++;
    this.doneBytes += before;
    this.message(line);
    if (!this.live) this.out.write(`${this.count()} ${name}: failed\n`);
  }

  count() {
    return `[${String(this.done).padStart(String(this.total).length)}/${this.total}]`;
  }

  // A line for standard error, clear of the live line.
  message(line) {
    if (this.live) this.out.write(CLEAR_LINE);
    this.err.write(`${line}\n`);
    if (this.live) this.draw();
  }

  draw() {
    this.drawn = Date.now();
    const elapsed = (Date.now() - this.start) / 1000;
    const bySize = this.totalBytes > 0;
    const done = bySize ? this.doneBytes : this.done;
    const total = bySize ? this.totalBytes : this.total;
    const rate = elapsed > 0 ? done / elapsed : 0;
    let eta = '--';
    // Files finish whole, so until a tenth of the bytes is done (the small
    // files first, say, while large ones are still in flight) the rate says
    // little about the rest.
    if (done > 0 && done >= total / 10 && this.done < this.total) {
      eta = clock(((total - done) * elapsed) / done);
    } else if (this.done === this.total) {
      eta = clock(0);
    }
    const width = Math.max(10, Math.min(30, (this.out.columns || 80) - 70));
    const fraction = bySize ? this.doneBytes / this.totalBytes : this.done / Math.max(1, this.total);
    const full = Math.round(width * Math.min(1, fraction));
    const bar = `[${'#'.repeat(full)}${'.'.repeat(width - full)}]`;
    const saved = this.showSaved ? `  saved ${bytes(this.saved)}` : '';
    const speed = bySize ? `${bytes(Math.round(rate))}/s` : `${rate.toFixed(1)} ${this.unit}/s`;
    const text = `${bar} ${this.done}/${this.total} ${this.unit}${saved}  ${speed}  ETA ${eta}`;
    this.out.write(CLEAR_LINE + text.slice(0, Math.max(1, (this.out.columns || 80) - 1)));
  }

  // Ends the live line so that the summary starts on a line of its own.
  finish() {
    if (this.timer) clearInterval(this.timer);
    if (this.live) {
      this.draw();
      this.out.write('\n');
    }
  }
}

function clock(s) {
  const total = Math.ceil(s);
  const m = Math.floor(total / 60);
  return `${m}:${String(total % 60).padStart(2, '0')}`;
}

module.exports = { Progress };
