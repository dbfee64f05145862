// The service log as the browser tests read it: from the start of a test row
// on, as the requests, replies and client-table changes it shows, each with
// its connection id. The log has a fixed name; the tests that read it hold
// the service log's lock.
import fs from 'node:fs';

import { SERVICE_LOG as LOG } from './harness.mjs';

// The service log at its fixed name, opened only as a regular file of this
// user (the harness claimed the name when the service started).
function openLog(flags) {
  const fd = fs.openSync(LOG, flags | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  const st = fs.fstatSync(fd);
  if (!st.isFile() || st.uid !== process.getuid()) {
    fs.closeSync(fd);
    throw new Error(`${LOG} is not a file of this user`);
  }
  return { fd, size: st.size };
}

// A row reads its own part of the log, which must not start over while the
// row runs (the service empties a log past 4 MiB, and a row may log a few
// hundred kilobytes): a log already past 1 MiB is emptied first. The test
// holds the service log's lock.
export function roomInLog() {
  const { fd, size } = openLog(fs.constants.O_WRONLY);
  try {
    if (size > 1 << 20) fs.ftruncateSync(fd, 0);
  } finally {
    fs.closeSync(fd);
  }
}

// ---- the service log from the start of a row on, read as the requests,
// replies and client-table changes it shows, each with its connection id.
export class LogFrom {
  constructor() {
    const { fd, size } = openLog(fs.constants.O_RDONLY);
    fs.closeSync(fd);
    this.start = size;
  }

  text() {
    const { fd, size } = openLog(fs.constants.O_RDONLY);
    try {
      if (size < this.start) throw new Error('the service log started over during the row');
      const buf = Buffer.alloc(size - this.start);
      fs.readSync(fd, buf, 0, buf.length, this.start);
      return buf.toString('latin1');
    } finally {
      fs.closeSync(fd);
    }
  }

  has(re) { return re.test(this.text()); }

  // In log order:
  //   {kind: 'add' | 'delete', id}     an entry of the client table;
  //   {kind: 'request', path, added}   an HTTP request; `added` is the id of
  //                                    the connection it entered into the
  //                                    table, null when its connection had
  //                                    sent a request before;
  //   {kind: 'reply', id, text}        a reply written to connection `id`;
  //   {kind: 'end'}                    the signing ended.
  events() {
    const msgs = this.text().split('\n').map((l) => {
      const m = /^\d{8}-\d\d:\d\d:\d\d (.*)$/.exec(l);
      return m ? m[1] : l;
    });
    const out = [];
    const tableChange = (msg) => {
      const m = /~~~~~~(add|delete) client \[\d+\]: (\d+)/.exec(msg);
      return m ? { kind: m[1], id: Number(m[2]) } : null;
    };
    for (let i = 0; i < msgs.length; i++) {
      const msg = msgs[i];
      const change = tableChange(msg);
      if (change) { out.push(change); continue; }
      if (msg === ' http msg') {
        // The request's lines are written together: the entry of a new
        // connection, then the path.
        let added = null;
        for (let j = i + 1; j < msgs.length && j <= i + 4; j++) {
          const c = tableChange(msgs[j]);
          if (c && c.kind === 'add') { out.push(c); added = c.id; continue; }
          if (msgs[j].startsWith('/')) { out.push({ kind: 'request', path: msgs[j], added }); i = j; break; }
        }
        continue;
      }
      const sent = /^sendMessage: client\[\d+\] (\d+)/.exec(msg);
      if (sent) { out.push({ kind: 'reply', id: Number(sent[1]), text: msgs[i + 1] ?? '' }); i++; continue; }
      if (/^endSign\b/.test(msg)) out.push({ kind: 'end' });
    }
    return out;
  }
}
