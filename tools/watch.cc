// kelvo watch: a table of records and their live field values, with each
// record's age (the time since its last write) and the values that changed
// since the last frame marked.
//
// Between frames it sleeps until some record is written: a thread of its
// own (write_watcher.h) waits in Kelvo_WaitForWrite through a
// kelvo::ChangeScanner and hands over the records whose version moved. A frame reads only those
// records again (one snapshot each); on a terminal it rewrites only the lines that differ from the
// screen. Without writes a frame reads nothing: its ages and clock come from what the last reads
// gave.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <unordered_map>

#include "commands.h"
#include "kelvo/kelvo.hpp"
#include "live.h"
#include "terminal.h"
#include "write_watcher.h"

namespace kelvo_tool {

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

const uint32_t kNameField = 2;
const std::size_t kKindWarningsShown = 20;
// Frames that follow writes come at least this far apart: a stream of
// writes costs a display at most 20 frames a second.
const int kMinFrameGapMs = 50;
// The longest the waiting thread sleeps in one call: how soon it notices
// that the watch is ending.
const int kMaxWaitMs = 500;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time since a write, in the largest unit that fits: a line changes
// once a second for the first minute, then once a minute, and so on.
std::string Age(int64_t nowNs, uint64_t writeNs) {
  if (writeNs == 0) return "-";
  const int64_t seconds =
      std::max<int64_t>(0, (nowNs - static_cast<int64_t>(writeNs)) / 1000000000);
  char buf[24];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(seconds / 60));
  } else if (seconds < 86400) {
    std::snprintf(buf, sizeof buf, "%lldh", static_cast<long long>(seconds / 3600));
  } else {
    std::snprintf(buf, sizeof buf, "%lldd", static_cast<long long>(seconds / 86400));
  }
  return buf;
}

// How a record type's fields are shown: those of at least one byte, field 2
// apart (it names the row), ordered by where they end, so that the fields
// an older, shorter body holds are a prefix found by bisection and a row
// costs the same however many fields its type has beyond its body.
struct TypeView {
  std::vector<kelvo::FieldLayout> shown;
  std::vector<uint64_t> ends;
  std::optional<kelvo::FieldLayout> name;
  // Of each shown field, as the schema describes it: how it reads, its
  // label (name or number) and its unit after the value; empty without one.
  std::vector<codec::FieldFormat> formats;
  std::vector<std::string> labels, units;

  TypeView(const kelvo::RecordType& type, const codec::Types& schema,
           std::vector<std::string>* warnings) {
    for (const kelvo::FieldLayout& f : type.fields) {
      if (f.id == kNameField) name = f;
      if (f.id != kNameField && f.size > 0) shown.push_back(f);
    }
    std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
      return uint64_t(a.offset) + a.size < uint64_t(b.offset) + b.size;
    });
    for (const kelvo::FieldLayout& f : shown) ends.push_back(uint64_t(f.offset) + f.size);
    // Without a schema nothing more is kept: a crafted type may have
    // 250,000 fields.
    if (schema.empty()) return;
    for (const kelvo::FieldLayout& f : shown) {
      codec::FieldFormat format;
      format.id = f.id;
      format.size = f.size;
      try {
        format = schema.Format(type.name, f.id, f.code, f.size);
      } catch (const codec::Error& e) {
        if (warnings->size() < kKindWarningsShown) warnings->push_back(e.what());
      }
      formats.push_back(format);
      std::optional<codec::FieldMeta> meta = schema.Meta(type.name, f.id, f.code);
      labels.push_back(meta && !meta->name.empty() ? Printable(meta->name) : std::to_string(f.id));
      units.push_back(meta && !meta->unit.empty() ? " " + Printable(meta->unit) : "");
    }
  }
  std::size_t Within(uint64_t bodySize) const {
    return std::upper_bound(ends.begin(), ends.end(), bodySize) - ends.begin();
  }
};

// What the watch keeps of a record between frames: its body as last read
// (in the arena) and its last write time. 24 bytes a record besides the
// body, so that a million records cost a few tens of megabytes.
struct Row {
  uint64_t writeTime = 0;
  uint32_t at = 0, size = 0;  // the body in the arena
  uint32_t type = 0;
  bool read = false, stale = false;
};

class Watch {
 public:
  Watch(DBHandle db, const WatchOptions& options, std::vector<std::string> groupNames,
        std::vector<uint32_t> groups, const WriteWatcher& watcher)
      : db_(db), options_(options), names_(std::move(groupNames)), watched_(std::move(groups)) {
    rows_.resize(watcher.group_count() + 1);
    for (uint32_t g : watched_) {
      rows_[g].resize(watcher.record_count(g));
      for (uint32_t r = 0; r < rows_[g].size(); ++r) {
        Row& row = rows_[g][r];
        row.type = Kelvo_GetRecordType(db_, Handle(g, r));
        row.stale = true;
        // --recent chooses rows by their write times before any is read.
        if (options_.recentSeconds) {
          Kelvo_GetRecordVersion(db_, Handle(g, r), nullptr, &row.writeTime);
        }
      }
    }
  }

  void SetTypes(std::vector<TypeView> types) { types_ = std::move(types); }
  void SetDatabaseName(const std::string& name, uint64_t total) {
    database_ = Printable(name);
    total_ = total;
  }

  // The records written since the last frame: read again when shown.
  void Changed(const std::vector<RecordHandle>& handles) {
    for (RecordHandle h : handles) {
      const uint32_t g = h & 0xffffu, r = (h >> 16) - 1;
      if (g >= rows_.size() || r >= rows_[g].size()) continue;
      Row& row = rows_[g][r];
      row.stale = true;
      if (options_.recentSeconds) Kelvo_GetRecordVersion(db_, h, nullptr, &row.writeTime);
    }
  }

  void Frame(bool tty, bool keyboard) {
    const unsigned width = TerminalWidth(), rows = TerminalRows();
    const uint64_t limit = options_.limit ? options_.limit : rows > 1 ? rows : UINT64_MAX;
    const std::size_t fit = tty && rows > 1 ? rows - 1 : SIZE_MAX;
    now_ = NowNs();
    before_.clear();
    // Reads first, so that the name column is as wide as the names shown.
    Walk(limit, fit, [&](uint32_t g, uint32_t r) { Refresh(g, r); });
    Lines lines(tty, width, tty ? &screen_ : nullptr, rows != screenRows_);
    screenRows_ = rows;
    std::string head = database_ + "  " + std::to_string(total_) + " records";
    if (options_.recentSeconds) {
      uint64_t recent = 0;
      for (uint32_t g : watched_) {
        for (const Row& row : rows_[g]) recent += Recent(row);
      }
      head += ", " + std::to_string(recent) + " written in the last " +
              std::to_string(options_.recentSeconds) + " s";
    }
    head += "  " + ClockNow() + " UTC  at writes, else every " +
            std::to_string(options_.intervalMs) + " ms" + (keyboard ? "   q: quit" : "");
    Line top;
    top.Add(head);
    lines.Emit(top);
    const Walked walked = Walk(
        limit, fit, [&](uint32_t g, uint32_t r) { lines.Emit(RowLine(g, r)); },
        [&](std::size_t at) {
          Line title;
          title.Add("[" + Printable(names_[at]) + "]");
          lines.Emit(title);
        });
    std::string tail;
    if (walked.dropped) {
      tail = "... " + std::to_string(walked.dropped) + " more lines (--group narrows)";
    } else if (walked.more) {
      tail = "... more records (--limit " + std::to_string(limit) + ")";
    }
    lines.Finish(tail);
  }

 private:
  struct Walked {
    uint64_t dropped = 0;
    bool more = false;
  };

  // Lines of one frame: off a terminal written as they come, a frame of a
  // million records never held whole; on one compared with the screen,
  // only the lines that changed are rewritten.
  class Lines {
   public:
    Lines(bool tty, unsigned width, std::vector<std::string>* screen, bool resized)
        : tty_(tty), width_(width), screen_(screen) {
      if (screen_ && resized) {
        screen_->clear();
        out_ = "\x1b[H\x1b[J";
      }
    }
    void Emit(const Line& line) {
      std::string text = line.Render(tty_, width_);
      if (screen_) {
        if (emitted_ >= screen_->size() || (*screen_)[emitted_] != text) {
          out_ += "\x1b[" + std::to_string(emitted_ + 1) + ";1H" + text + "\x1b[K";
          if (emitted_ >= screen_->size()) screen_->resize(emitted_ + 1);
          (*screen_)[emitted_] = std::move(text);
        }
      } else {
        out_ += text + "\n";
        if (out_.size() > (1u << 16)) {
          std::cout << out_;
          out_.clear();
        }
      }
      ++emitted_;
    }
    void Finish(const std::string& tail) {
      if (screen_) {
        // The tail takes the line after the last; what was below it goes.
        if (emitted_ < screen_->size() || !tail.empty()) {
          out_ += "\x1b[" + std::to_string(emitted_ + 1) + ";1H" + tail + "\x1b[J";
          screen_->resize(emitted_);
        }
      } else {
        out_ += tail + "\n";
      }
      std::cout << out_ << std::flush;
    }

   private:
    bool tty_;
    unsigned width_;
    std::size_t emitted_ = 0;
    std::vector<std::string>* screen_;
    std::string out_;
  };

  static RecordHandle Handle(uint32_t g, uint32_t r) { return ((r + 1) << 16) | g; }

  bool Recent(const Row& row) const {
    if (!options_.recentSeconds) return true;
    if (row.writeTime == 0) return false;
    return now_ - static_cast<int64_t>(row.writeTime) <=
           static_cast<int64_t>(options_.recentSeconds) * 1000000000;
  }

  // Visits the rows a frame shows, in group and record order, and the group
  // titles before them (under --recent only those of groups with a row
  // shown), counting lines past `fit` instead of visiting them.
  template <typename OnRow, typename OnTitle>
  Walked Walk(uint64_t limit, std::size_t fit, OnRow onRow, OnTitle onTitle) {
    Walked walked;
    uint64_t shown = 0;
    std::size_t lines = 1;  // the head
    auto line = [&]() {
      if (lines >= fit) {
        ++walked.dropped;
        return false;
      }
      ++lines;
      return true;
    };
    for (std::size_t i = 0; i < watched_.size() && !walked.more; ++i) {
      const uint32_t g = watched_[i];
      bool titled = false;
      if (!options_.recentSeconds) {
        titled = true;
        if (line()) onTitle(i);
      }
      for (uint32_t r = 0; r < rows_[g].size(); ++r) {
        if (!Recent(rows_[g][r])) continue;
        if (++shown > limit) {
          walked.more = true;
          break;
        }
        if (!titled) {
          titled = true;
          if (line()) onTitle(i);
        }
        if (line()) onRow(g, r);
      }
    }
    return walked;
  }
  template <typename OnRow>
  Walked Walk(uint64_t limit, std::size_t fit, OnRow onRow) {
    return Walk(limit, fit, onRow, [](std::size_t) {});
  }

  // Reads a shown record again if it was written since its last read: its
  // body through a snapshot, and the time of its last write.
  void Refresh(uint32_t g, uint32_t r) {
    Row& row = rows_[g][r];
    if (!row.stale) return;
    const RecordHandle h = Handle(g, r);
    std::optional<kelvo::Snapshot> snap;
    try {
      snap = kelvo::Record(db_, h).snapshot();
    } catch (const kelvo::Error&) {
      return;  // held by a stopped writer: shown as last read, tried again next frame
    }
    Kelvo_GetRecordVersion(db_, h, nullptr, &row.writeTime);
    const std::vector<unsigned char>& body = snap->body();
    if (row.read && body.size() == row.size) {
      before_.emplace(
          h, std::vector<uint8_t>(arena_.begin() + row.at, arena_.begin() + row.at + row.size));
    } else if (arena_.size() + body.size() <= UINT32_MAX) {
      row.at = static_cast<uint32_t>(arena_.size());
      row.size = static_cast<uint32_t>(body.size());
      arena_.resize(arena_.size() + body.size());
    } else {
      return;
    }
    std::copy(body.begin(), body.end(), arena_.begin() + row.at);
    row.read = true;
    row.stale = false;
    if (const TypeView* type = TypeOf(row)) {
      if (type->name && uint64_t(type->name->offset) + type->name->size <= row.size) {
        const std::string name = Text(row, *type->name);
        nameWidth_ = std::max(nameWidth_, std::min<std::size_t>(Printable(name).size(), 24));
      }
    }
  }

  const TypeView* TypeOf(const Row& row) const {
    return row.type >= 1 && row.type <= types_.size() ? &types_[row.type - 1] : nullptr;
  }

  std::string Text(const Row& row, const kelvo::FieldLayout& f) const {
    const char* start = reinterpret_cast<const char*>(arena_.data()) + row.at + f.offset;
    std::string text(start, f.size);
    return text.substr(0, text.find('\0'));
  }

  Line RowLine(uint32_t g, uint32_t r) const {
    const Row& row = rows_[g][r];
    const RecordHandle h = Handle(g, r);
    const TypeView* type = TypeOf(row);
    std::string name;
    if (row.read && type && type->name &&
        uint64_t(type->name->offset) + type->name->size <= row.size) {
      name = Printable(Text(row, *type->name));
    }
    char head[96];
    std::snprintf(head, sizeof head, "  %s  %-*.*s  %4s", HandleHex(h).c_str(),
                  static_cast<int>(nameWidth_), static_cast<int>(nameWidth_), name.c_str(),
                  Age(now_, row.writeTime).c_str());
    Line line;
    line.Add(head);
    if (!row.read || type == nullptr) return line;
    auto before = before_.find(h);
    const uint8_t* body = arena_.data() + row.at;
    for (std::size_t i = 0, n = type->Within(row.size); i < n; ++i) {
      const kelvo::FieldLayout& f = type->shown[i];
      std::vector<uint8_t> bytes(body + f.offset, body + f.offset + f.size);
      const bool described = !type->formats.empty();
      std::string shown = described ? ReadableString(type->formats[i], bytes)
                                    : ReadableString(bytes, f.id);
      if (shown.empty()) shown = codec::Hex(bytes, 8);
      const bool changed =
          before != before_.end() &&
          !std::equal(bytes.begin(), bytes.end(), before->second.begin() + f.offset);
      line.Add("  " + (described ? type->labels[i] : std::to_string(f.id)) + "=");
      line.Add(Printable(shown), changed);
      if (described && !type->units[i].empty()) line.Add(type->units[i]);
    }
    return line;
  }

  DBHandle db_;
  const WatchOptions& options_;
  std::vector<std::string> names_;      // of the watched groups, in their order
  std::vector<uint32_t> watched_;       // group numbers
  std::vector<std::vector<Row>> rows_;  // by group number, then record
  std::vector<TypeView> types_;
  std::vector<uint8_t> arena_;
  // The previous bodies of the records read again this frame, for the marks.
  std::unordered_map<RecordHandle, std::vector<uint8_t>> before_;
  std::vector<std::string> screen_;
  unsigned screenRows_ = 0;
  std::size_t nameWidth_ = 4;
  int64_t now_ = 0;
  std::string database_;
  uint64_t total_ = 0;
};

}  // namespace

int RunWatch(const WatchOptions& options) {
  codec::Types schema;
  std::string error;
  std::optional<kelvo::Database> db = kelvo::Database::try_open(options.file);
  if (!db) return Fail(OpenFailure(options.file));
  if (!LoadSchema(options.file, options.schemaFile, &schema, &error)) return Fail(error);
  // A watch holds the area for long: it holds the schema's history rings too.
  ApplySchemaHistory(db->handle(), options.file, &schema);
  std::vector<std::string> names;
  std::vector<uint32_t> groups;
  if (!options.group.empty()) {
    const uint32_t g = Kelvo_GetGroupNumber(db->handle(), options.group.c_str());
    if (g == 0) {
      return Fail("no group named \"" + options.group + "\" (names are case-sensitive)");
    }
    names.push_back(options.group);
    groups.push_back(g);
  }
  // Made before any record is read, so that no write after the reads is
  // missed.
  const std::chrono::milliseconds slice(std::min<unsigned>(options.intervalMs, kMaxWaitMs));
  WriteWatcher watcher(db->handle(), slice);
  if (watcher.group_count() == 0 && Kelvo_GetRecordCount(db->handle()) != 0) {
    return Fail("the library opened " + options.file +
                " without its groups (a file of the same name and save time has the record "
                "area, or its group table is damaged); try: kelvo check " +
                options.file);
  }
  uint64_t total = 0;
  char name[33];
  for (uint32_t g = 1; g <= watcher.group_count(); ++g) {
    total += watcher.record_count(g);
    if (!options.group.empty()) continue;
    names.push_back(Kelvo_GetGroupNameOf(db->handle(), g, name, sizeof name) ? name : "?");
    groups.push_back(g);
  }
  std::vector<TypeView> types;
  std::vector<std::string> warnings;
  for (uint32_t t = 1, n = Kelvo_GetTypeCount(db->handle()); t != 0 && t <= n; ++t) {
    std::optional<kelvo::RecordType> type;
    try {
      type = db->type(t);
    } catch (const kelvo::Error&) {
      // A type whose name cannot be read still lays out its fields.
    }
    types.emplace_back(type ? *type : kelvo::RecordType{}, schema, &warnings);
  }
  for (const std::string& w : warnings) {
    std::cerr << "kelvo: warning: schema: " << w << "; shown without a kind\n";
  }
  Watch watch(db->handle(), options, std::move(names), std::move(groups), watcher);
  watch.SetTypes(std::move(types));
  char databaseName[33];
  watch.SetDatabaseName(
      Kelvo_GetDatabaseName(db->handle(), databaseName, sizeof databaseName) ? databaseName
                                                                              : options.file,
      total);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: the poll below must wake up
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  const bool tty = ::isatty(1);
  KeyboardMode keyboard;
  const bool waiting = watcher.Start();
  if (tty) std::cout << "\x1b[?1049h\x1b[?25l";  // own screen, no cursor

  using Clock = std::chrono::steady_clock;
  auto keys = [&]() {
    char key = 0;
    while (::read(0, &key, 1) == 1) {
      if (key == 'q' || key == 'Q') g_stop = 1;
    }
  };
  // Sleeps until `until`, a key, a signal or (with `writes`) a write.
  auto sleep = [&](Clock::time_point until, bool writes) {
    while (!g_stop) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2];
      nfds_t n = 0;
      if (keyboard.active()) fds[n++] = pollfd{0, POLLIN, 0};
      if (writes && waiting) fds[n++] = pollfd{watcher.fd(), POLLIN, 0};
      const int ready = ::poll(fds, n, static_cast<int>(left.count()) + 1);
      if (ready <= 0) continue;
      if (keyboard.active() && (fds[0].revents & POLLIN)) keys();
      if (writes && waiting && (fds[n - 1].revents & POLLIN)) return true;
    }
    return false;
  };
  for (unsigned frame = 0; !g_stop; ++frame) {
    watch.Frame(tty, keyboard.active());
    if (options.count != 0 && frame + 1 >= options.count) break;
    const Clock::time_point drawn = Clock::now();
    const auto interval = std::chrono::milliseconds(options.intervalMs);
    sleep(drawn + std::min(interval, std::chrono::milliseconds(kMinFrameGapMs)), false);
    if (waiting) watcher.Arm();
    sleep(drawn + interval, true);
    if (waiting) watch.Changed(watcher.Take());
  }
  if (tty) std::cout << "\x1b[?25h\x1b[?1049l" << std::flush;
  return 0;
}

}  // namespace kelvo_tool
