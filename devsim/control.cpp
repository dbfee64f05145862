// The text command language shared by the scenario file (DEVSIM_SCENARIO)
// and the control socket (DEVSIM_CONTROL); see README.md.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "bus.h"

namespace devsim {

namespace {

// The table is indexed by the devsim_kind value, so its order must follow that enum: 1 gives
// FEATURE_SET and 14 gives RESET. A kind outside 1..14 prints as "?" instead of reading past the
// array. A new enum value needs both a new name here and a higher bound.
const char* kindName(int k) {
  static const char* names[] = {"?",        "FEATURE_SET", "FEATURE_GET",  "OUTPUT_SET",
                                "INTR_OUT", "INTR_IN",     "BULK_OUT",     "BULK_IN",
                                "CONTROL",  "HID_READ",    "UNRECOGNISED", "CLAIM",
                                "RELEASE",  "DETACH",      "RESET"};
  return (k >= 1 && k <= 14) ? names[k] : names[0];
}

// Empty data is written as "-" so that a transcript line keeps the same number of fields. Two
// bytes 0x0A 0xFF come out as "0A FF".
std::string hexBytes(const Bytes& b) {
  if (b.empty()) return "-";
  std::string s;
  char t[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    snprintf(t, sizeof t, "%02X", b[i]);
    if (i) s += ' ';
    s += t;
  }
  return s;
}

// Builds one line per entry while holding the bus mutex, so the text is one consistent snapshot.
// The mutex is a plain std::mutex, so a caller must not already hold it.
std::string transcriptText() {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  std::string out;
  for (const Entry& e : b.transcript) {
    char head[64];
    snprintf(head, sizeof head, "%d %s id=%d ", e.dev, kindName(e.kind), e.report_id);
    out += head;
    out += hexBytes(e.data);
    char tail[48];
    snprintf(tail, sizeof tail, " t=%d r=%d", e.timeout_ms, e.result);
    out += tail;
    // Bulk reads also show the length asked for, since the result alone cannot tell a short read
    // from a full one.
    if (e.kind == DEVSIM_T_BULK_IN) out += " req=" + std::to_string(e.requested);
    out += '\n';
  }
  return out;
}

// Accepts a string only if strtol consumes all of it and the value lies within plus or minus
// 2147483647, so "12x" and "" both fail. On failure v keeps its old value, and callers rely on
// this for their defaults. strtol itself skips leading blanks and takes a sign, and in base 16
// also a 0x prefix.
bool parseInt(const std::string& s, int& v, int base = 10) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long x = std::strtol(s.c_str(), &end, base);
  if (errno || *end || x < -2147483647L || x > 2147483647L) return false;
  v = static_cast<int>(x);
  return true;
}

// Turns "0A1b" into the bytes 0A 1B. An odd digit count or an empty string is refused. On failure
// out may hold the bytes decoded so far, so use it only after a true return.
bool parseHex(const std::string& s, Bytes& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int v;
    // Both characters are checked before parseInt because strtol would accept pairs such as "+5"
    // or " 5". The casts matter because isxdigit is undefined for negative char values.
    if (!isxdigit(static_cast<unsigned char>(s[i])) ||
        !isxdigit(static_cast<unsigned char>(s[i + 1])) || !parseInt(s.substr(i, 2), v, 16))
      return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return !out.empty();
}

// Each failure reply starts with the word "error"; the scenario runner looks for that prefix to
// decide what to print on stderr.
std::string err(int code, const char* what) {
  char b[96];
  snprintf(b, sizeof b, "error %d %s", code, what);
  return b;
}

// For calls where only success matters: zero and positive results both become "ok". Use value()
// when the number itself is the answer.
std::string result(int rc) {
  if (rc >= 0) return "ok";
  switch (rc) {
    case DEVSIM_E_NODEV:
      return err(rc, "no such device");
    case DEVSIM_E_ARG:
      return err(rc, "bad argument");
    case DEVSIM_E_STATE:
      return err(rc, "not possible now");
    case DEVSIM_E_TIMEOUT:
      return err(rc, "timeout");
    case DEVSIM_E_UNSUPPORTED:
      return err(rc, "not supported by this device");
    default:
      return err(rc, "failed");
  }
}

// For calls whose non-negative result is data, such as a device handle or a counter: 3 gives "3",
// while -1 gives "error -1 no such device".
std::string value(int rc) { return rc < 0 ? result(rc) : std::to_string(rc); }

// key=value words after the command name.
std::map<std::string, std::string> keyValues(const std::vector<std::string>& w, std::size_t from,
                                             std::vector<std::string>* ifaces) {
  // A word without "=" is stored with an empty value, which lets a bare "hid" act as a flag. A
  // repeated key keeps the last value, but repeated iface words are collected in their order when
  // the caller passes a vector.
  std::map<std::string, std::string> kv;
  for (std::size_t i = from; i < w.size(); ++i) {
    auto eq = w[i].find('=');
    std::string k = eq == std::string::npos ? w[i] : w[i].substr(0, eq);
    std::string v = eq == std::string::npos ? "" : w[i].substr(eq + 1);
    if (k == "iface" && ifaces)
      ifaces->push_back(v);
    else
      kv[k] = v;
  }
  return kv;
}

// iface=<class>[,in=<ep>[:bulk|:int]][,out=<ep>[:bulk|:int]][,alts=<n>][,mps=<n>][,kdriver=1]
// (class and endpoints in hex, alts and mps decimal)
bool parseIface(const std::string& s, devsim_iface& f) {
  std::stringstream ss(s);
  std::string part;
  bool first = true;
  f = devsim_iface{};
  f.alt_settings = 1;
  while (std::getline(ss, part, ',')) {
    int v;
    if (first) {
      if (!parseInt(part, v, 16) || v < 0 || v > 255) return false;
      f.iface_class = static_cast<std::uint8_t>(v);
      first = false;
      continue;
    }
    auto eq = part.find('=');
    if (eq == std::string::npos) return false;
    std::string k = part.substr(0, eq), val = part.substr(eq + 1);
    // Interrupt is the default transfer type. The suffix is cut off before the key is looked at,
    // so the number parsers below see only the digits.
    std::uint8_t type = 3;
    auto colon = val.find(':');
    if (colon != std::string::npos) {
      std::string t = val.substr(colon + 1);
      if (t == "bulk")
        type = 2;
      else if (t != "int")
        return false;
      val = val.substr(0, colon);
    }
    if (k == "mps") {
      if (!parseInt(val, v) || v < 1 || v > 0xFFFF) return false;
      f.max_packet_size = static_cast<std::uint16_t>(v);
      continue;
    }
    if (k == "kdriver") {
      f.kernel_driver = val != "0";
      continue;
    }
    // One range check serves in, out and alts, since all three are stored in a uint8_t. Only the
    // base differs: "alts=10" is ten, "in=10" is 0x10.
    if (!parseInt(val, v, k == "alts" ? 10 : 16) || v < 0 || v > 255) return false;
    if (k == "in") {
      // The direction bit is forced, so "in=1" and "in=81" both give 0x81; the out branch clears
      // it in the same way.
      f.ep_in = static_cast<std::uint8_t>(v | 0x80);
      f.ep_in_type = type;
    } else if (k == "out") {
      f.ep_out = static_cast<std::uint8_t>(v & 0x7F);
      f.ep_out_type = type;
    } else if (k == "alts") {
      if (v < 1) return false;
      f.alt_settings = static_cast<std::uint8_t>(v);
    } else {
      return false;
    }
  }
  // first is still set only when no part was read, so an empty description is refused.
  return !first;
}

// Returns 0 for an unknown name; the fault enum starts at 1, so 0 cannot clash with a real fault.
int faultByName(const std::string& n) {
  static const std::map<std::string, int> m = {
      {"enumerate", DEVSIM_FAULT_ENUMERATE}, {"open", DEVSIM_FAULT_OPEN},
      {"send", DEVSIM_FAULT_SEND_NTH},       {"read", DEVSIM_FAULT_READ_ERROR},
      {"silent", DEVSIM_FAULT_SILENT},       {"garble", DEVSIM_FAULT_GARBLE},
      {"delay", DEVSIM_FAULT_DELAY_MS},      {"hold", DEVSIM_FAULT_HOLD}};
  auto it = m.find(n);
  return it == m.end() ? 0 : it->second;
}

std::string attachDesc(const std::vector<std::string>& w) {
  std::vector<std::string> ifaces;
  auto kv = keyValues(w, 1, &ifaces);
  devsim_device_desc d{};
  int v;
  // Reads one hexadecimal 16-bit value. A missing key is an error only if required; otherwise out
  // keeps the default set beforehand. A key that is present but malformed fails in both cases.
  auto hex16 = [&](const char* k, std::uint16_t& out, bool required) {
    auto it = kv.find(k);
    if (it == kv.end()) return !required;
    if (!parseInt(it->second, v, 16) || v < 0 || v > 0xFFFF) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
  };
  // The class is parsed as 16 bits and then limited to 0xFF, so "class=1ff" is rejected instead of
  // being cut down to 0xFF by the cast.
  std::uint16_t cls = 0;
  d.bcd_device = 0x0100;
  if (!hex16("vid", d.vid, true) || !hex16("pid", d.pid, true) ||
      !hex16("bcd", d.bcd_device, false) || !hex16("class", cls, false) || cls > 0xFF)
    return result(DEVSIM_E_ARG);
  d.device_class = static_cast<std::uint8_t>(cls);
  // This check must come before the loop, as d.ifaces has room for four entries.
  if (ifaces.size() > 4) return result(DEVSIM_E_ARG);
  for (std::size_t i = 0; i < ifaces.size(); ++i)
    if (!parseIface(ifaces[i], d.ifaces[i])) return result(DEVSIM_E_ARG);
  d.num_ifaces = static_cast<std::uint8_t>(ifaces.size());
  // "hid" and "hid=1" both set the flag; "hid=0" clears it, as does leaving the word out.
  d.is_hid = kv.count("hid") && kv["hid"] != "0";
  // These strings own the text that d.serial and d.model point to, so they must stay alive until
  // devsim_attach has returned.
  std::string serial = kv.count("serial") ? kv["serial"] : "";
  std::string model = kv.count("model") ? kv["model"] : "";
  // "serial=" with nothing after it passes an empty string, while no serial word passes NULL. For
  // the model both cases give NULL, which means descriptors only.
  d.serial = kv.count("serial") ? serial.c_str() : nullptr;
  d.model = model.empty() ? nullptr : model.c_str();
  return value(devsim_attach(&d));
}

std::string stroke(int dev, const std::vector<std::string>& w) {
  int rate = 200;
  std::vector<devsim_point> pts;
  // Words 0 and 1 are the command and the device. A rate word may stand anywhere among the points
  // and applies to the whole stroke; the last one wins. Each other word must be "x,y,pressure",
  // and one bad word rejects the command before anything is played.
  for (std::size_t i = 2; i < w.size(); ++i) {
    if (w[i].rfind("rate=", 0) == 0) {
      if (!parseInt(w[i].substr(5), rate)) return result(DEVSIM_E_ARG);
      continue;
    }
    devsim_point p{};
    std::stringstream ss(w[i]);
    std::string a, b, c;
    if (!std::getline(ss, a, ',') || !std::getline(ss, b, ',') || !std::getline(ss, c, ',') ||
        !parseInt(a, p.x) || !parseInt(b, p.y) || !parseInt(c, p.p))
      return result(DEVSIM_E_ARG);
    pts.push_back(p);
  }
  return result(devsim_stroke(dev, pts.data(), pts.size(), rate));
}

// touch <dev> [split=<n>] <c0> ... <c4>, each contact "x,y" or "-".
std::string touch(int dev, const std::vector<std::string>& w) {
  devsim_contact c[5] = {};
  // split stays 0 when not given, which lets devsim_touch use the model's report length. An
  // explicit split must be at least 1. k counts contacts apart from i, because the split word
  // takes no contact slot.
  int split = 0, k = 0;
  for (std::size_t i = 2; i < w.size(); ++i) {
    if (w[i].rfind("split=", 0) == 0) {
      if (!parseInt(w[i].substr(6), split) || split < 1) return result(DEVSIM_E_ARG);
      continue;
    }
    // A sixth contact is refused here, before c[k] would be written past the array. The check
    // after the loop refuses fewer than five.
    if (k == 5) return result(DEVSIM_E_ARG);
    // "-" still uses up a slot but leaves it zeroed and not touching, so the position of a word
    // decides which contact it describes.
    if (w[i] != "-") {
      auto comma = w[i].find(',');
      if (comma == std::string::npos || !parseInt(w[i].substr(0, comma), c[k].x) ||
          !parseInt(w[i].substr(comma + 1), c[k].y))
        return result(DEVSIM_E_ARG);
      c[k].touching = 1;
    }
    ++k;
  }
  if (k != 5) return result(DEVSIM_E_ARG);
  return result(devsim_touch(dev, c, split));
}

std::string countersLine() {
  devsim_counters c;
  devsim_get_counters(&c);
  char b[512];
  snprintf(b, sizeof b,
           "usb_init=%d usb_exit=%d hid_init=%d hid_exit=%d opens=%d closes=%d open_handles=%d "
           "device_lists=%d device_lists_freed=%d usb_contexts_live=%d usb_devices_live=%d "
           "config_descs_live=%d hid_enumerations=%d hid_enumerations_freed=%d model_ns=%llu",
           c.usb_init, c.usb_exit, c.hid_init, c.hid_exit, c.opens, c.closes, c.open_handles,
           c.device_lists, c.device_lists_freed, c.usb_contexts_live, c.usb_devices_live,
           c.config_descs_live, c.hid_enumerations, c.hid_enumerations_freed,
           static_cast<unsigned long long>(c.model_ns));
  return b;
}

// The closing "." line marks the end of a reply that spans several lines; the transcript command
// ends the same way. With no devices the reply is just ".".
std::string listBlock() {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  std::string out;
  for (auto& [id, d] : b.devices) {
    char line[96];
    snprintf(line, sizeof line, "%d %04x:%04x %s\n", id, d->vid, d->pid,
             d->plugged ? "plugged" : "unplugged");
    out += line;
  }
  return out + ".";
}

// Created at first use, so other code can register commands during static initialisation whatever
// the order. The map is not destroyed at exit, so detached threads cannot find it gone.
std::map<std::string, CommandHandler>& extraCommands() {
  static auto* m = new std::map<std::string, CommandHandler>();
  return *m;
}

}  // namespace

// Registering a name again replaces the earlier handler.
void registerCommand(const std::string& name, CommandHandler h) {
  extraCommands()[name] = std::move(h);
}

// Splits the line at whitespace and returns the reply without a final newline. The bus mutex is
// not held here; the helpers that read the bus directly lock it themselves. Blank lines and
// comments answer "ok", so a socket client still gets a reply for each line.
std::string runCommand(const std::string& line) {
  std::vector<std::string> w;
  {
    std::stringstream ss(line);
    std::string t;
    while (ss >> t) w.push_back(t);
  }
  if (w.empty() || w[0][0] == '#') return "ok";
  const std::string& c = w[0];
  int dev = 0, a = 0;
  // The first argument is tried as a decimal number whatever the command. For sleep it is the
  // milliseconds, and attach parses the same word again as hexadecimal, so a failure here is not
  // yet an error.
  bool has_dev = w.size() > 1 && parseInt(w[1], dev);

  if (c == "reset") {
    devsim_reset();
    return "ok";
  }
  if (c == "attach") {
    // The product id is hexadecimal with or without 0x. "attach 8420 no-out bcd=0200" gives pid
    // 0x8420, the no-OUT flag and bcdDevice 0x0200; any other option word is refused.
    if (w.size() < 2 || !parseInt(w[1], a, 16) || a < 0 || a > 0xFFFF) return result(DEVSIM_E_ARG);
    int flags = 0, bcd = 0x0100;
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (w[i] == "no-out")
        flags |= DEVSIM_PAD_NO_INTR_OUT;
      else if (w[i].rfind("bcd=", 0) != 0 || !parseInt(w[i].substr(4), bcd, 16) || bcd < 0 ||
               bcd > 0xFFFF)
        return result(DEVSIM_E_ARG);
    }
    return value(
        devsim_attach_model(static_cast<std::uint16_t>(a), flags, static_cast<std::uint16_t>(bcd)));
  }
  if (c == "attach-desc") return attachDesc(w);
  // Looked up after reset, attach and attach-desc but before the rest, so a registered command can
  // replace "list" or "pen" but not those three.
  if (auto it = extraCommands().find(c); it != extraCommands().end()) return it->second(w);
  if (c == "sleep") {
    if (!has_dev || dev < 0) return result(DEVSIM_E_ARG);
    std::this_thread::sleep_for(std::chrono::milliseconds(dev));
    return "ok";
  }
  if (c == "transcript") return transcriptText() + ".";
  if (c == "transcript-clear") {
    devsim_transcript_clear();
    return "ok";
  }
  if (c == "counters") return countersLine();
  if (c == "list") return listBlock();

  // Commands that need a device number. Checking the name first lets a misspelt command say
  // "unknown command", while a known one without a valid device says "bad argument". A new device
  // command must be added here as well as below, or it is refused.
  static const char* with_dev[] = {
      "unplug", "replug",   "move",      "no-active-config", "mode",  "led",
      "clears", "identity", "pen",       "pen-surface",      "leave", "key",
      "report", "stroke",   "wait-idle", "wait-open",        "fault", "touch"};
  if (std::find_if(std::begin(with_dev), std::end(with_dev),
                   [&](const char* n) { return c == n; }) == std::end(with_dev))
    return err(DEVSIM_E_ARG, "unknown command");
  if (!has_dev) return result(DEVSIM_E_ARG);
  if (c == "unplug") return result(devsim_unplug(dev));
  if (c == "replug") return result(devsim_replug(dev));
  // With a wrong word count or a bad index no branch matches, and the command ends at the "unknown
  // command" reply on the last line.
  if (c == "move" && w.size() == 3 && parseInt(w[2], a)) return result(devsim_move(dev, a));
  if (c == "no-active-config") {
    // Without a third word the setting is switched on; only "0" switches it off.
    return result(devsim_set_no_active_config(dev, w.size() < 3 || w[2] != "0"));
  }
  if (c == "mode") {
    // The mode is answered as a word, so a negative result has to be turned into an error text
    // before the comparison.
    int m = devsim_pad_mode(dev);
    if (m < 0) return result(m);
    return m == DEVSIM_MODE_SIGN ? "sign" : m == DEVSIM_MODE_FPR ? "fpr" : "logo";
  }
  if (c == "led") return value(devsim_pad_led(dev));
  if (c == "clears") return value(devsim_pad_clears(dev));
  if (c == "identity") {
    Bytes id;
    if (w.size() < 3 || !parseHex(w[2], id)) return result(DEVSIM_E_ARG);
    bool raw = w.size() > 3 && w[3] == "raw";
    return result(devsim_pad_set_identity(dev, id.data(), id.size(), raw));
  }
  if (c == "pen" || c == "pen-surface") {
    int x, y, p;
    if (w.size() < 5 || !parseInt(w[2], x) || !parseInt(w[3], y) || !parseInt(w[4], p))
      return result(DEVSIM_E_ARG);
    // Contact is the default; only the word "hover" after the pressure turns it off.
    int contact = !(w.size() > 5 && w[5] == "hover");
    return result(c == "pen" ? devsim_pen(dev, x, y, p, contact)
                             : devsim_pen_surface(dev, x, y, p, contact));
  }
  if (c == "leave") return result(devsim_pen_leave(dev));
  if (c == "key" && w.size() == 3) {
    if (w[2] == "ok") return result(devsim_key(dev, DEVSIM_KEY_OK));
    if (w[2] == "clear") return result(devsim_key(dev, DEVSIM_KEY_CLEAR));
    // Anything but the two names is tried as a decimal key code, which goes through a different
    // call from the named keys.
    if (parseInt(w[2], a)) return result(devsim_key_code(dev, a));
    return result(DEVSIM_E_ARG);
  }
  if (c == "report") {
    Bytes r;
    if (w.size() < 3 || !parseHex(w[2], r)) return result(DEVSIM_E_ARG);
    return result(devsim_push_report(dev, r.data(), r.size()));
  }
  if (c == "stroke") return stroke(dev, w);
  if (c == "touch") return touch(dev, w);
  if (c == "wait-idle" || c == "wait-open") {
    int ms = 10000;
    if (w.size() > 2 && !parseInt(w[2], ms)) return result(DEVSIM_E_ARG);
    return result(c == "wait-idle" ? devsim_wait_idle(dev, ms) : devsim_wait_open(dev, ms));
  }
  if (c == "fault" && w.size() >= 3) {
    int f = faultByName(w[2]);
    if (!f) return result(DEVSIM_E_ARG);
    // The argument defaults to 1, so "fault 2 silent" switches silence on and "fault 2 silent 0"
    // switches it off. For send and read the default means the next transfer.
    a = 1;
    if (w.size() > 3 && !parseInt(w[3], a)) return result(DEVSIM_E_ARG);
    return result(devsim_fault(dev, f, a));
  }
  return err(DEVSIM_E_ARG, "unknown command");
}

namespace {

// Looks at the first word only. A new command that waits should be added here, or a scenario using
// it would hold up the caller's first library call.
bool blocksFlow(const std::string& line) {
  std::stringstream ss(line);
  std::string c;
  ss >> c;
  return c == "sleep" || c == "wait-idle" || c == "wait-open";
}

// Runs the lines one after another from index from. A failing line is reported with its place in
// the file and the rest still run.
void runLines(const std::vector<std::pair<int, std::string>>& lines, std::size_t from,
              const std::string& file) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::string r = runCommand(lines[i].second);
    if (r.rfind("error", 0) == 0)
      fprintf(stderr, "devsim: %s:%d: %s\n", file.c_str(), lines[i].first, r.c_str());
  }
}

void runScenario(const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    fprintf(stderr, "devsim: cannot read scenario %s\n", file.c_str());
    return;
  }
  std::vector<std::pair<int, std::string>> lines;
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    // Counted before blank and comment lines are dropped, so that error messages carry the line
    // number of the file itself.
    ++n;
    auto s = l.find_first_not_of(" \t\r");
    if (s == std::string::npos || l[s] == '#') continue;
    lines.emplace_back(n, l);
  }
  // Everything up to the first waiting command happens before the caller's
  // first library call returns; the rest plays on its own thread.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (blocksFlow(lines[i].second)) {
      // The waiting line itself is the first one run on the thread. Everything is captured by copy
      // because these locals are gone once the function returns, while the detached thread may
      // still be running.
      std::thread([lines, i, file] { runLines(lines, i, file); }).detach();
      return;
    }
    std::string r = runCommand(lines[i].second);
    if (r.rfind("error", 0) == 0)
      fprintf(stderr, "devsim: %s:%d: %s\n", file.c_str(), lines[i].first, r.c_str());
  }
}

bool sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the data, hence the loop with an offset. MSG_NOSIGNAL turns a
    // closed peer into an error return; otherwise SIGPIPE could end the process that hosts the
    // simulator.
    ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// Owns fd and closes it on both ways out. A stream keeps no message borders, so bytes gather in
// buf until a newline completes a command: one recv may bring half a line or several. Replies go
// out in command order, and an unfinished last line is dropped when the client disconnects.
void serveClient(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(r));
    if (buf.size() > (1u << 20)) break;  // no line is that long
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!sendAll(fd, runCommand(line) + "\n")) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

void startControl(const std::string& path) {
  sockaddr_un addr{};
  // The comparison is >= because the terminating zero must fit too; it is copied along with the
  // path below.
  if (path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "devsim: control socket path too long: %s\n", path.c_str());
    return;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // bind creates the socket file with the mask in force at that moment, so the mask has to be set
  // before it. The unlink above removes a file left by an earlier run, which would otherwise make
  // bind fail with "address in use".
  mode_t old = ::umask(077);  // only this user may drive the simulated bus
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc < 0 || ::listen(fd, 8) < 0) {
    fprintf(stderr, "devsim: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    ::close(fd);
    return;
  }
  // The listening socket now belongs to this thread. Each client gets a thread of its own, so a
  // long wait-idle on one connection does not hold up the others.
  std::thread([fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // An interrupted call, or a client that gave up before being accepted, says nothing about
        // the listener, so the loop goes on; other errors end it.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serveClient, c).detach();
    }
  }).detach();
}

}  // namespace

// The scenario goes first, so the devices it attaches before its first waiting command are in
// place by the time the control socket opens. An empty variable counts as unset.
void startEnvironment() {
  if (const char* s = std::getenv("DEVSIM_SCENARIO"); s && *s) runScenario(s);
  if (const char* c = std::getenv("DEVSIM_CONTROL"); c && *c) startControl(c);
}

}  // namespace devsim

extern "C" {

// The C++ string ends with this call, so the C caller gets a heap copy of its own to free.
char* devsim_transcript_text(void) { return strdup(devsim::transcriptText().c_str()); }

char* devsim_command(const char* line) {
  devsim::enter();
  // A null line is run as an empty one and so answers "ok".
  return strdup(devsim::runCommand(line ? line : "").c_str());
}

}  // extern "C"
