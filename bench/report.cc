/*
 * Turns the collected benchmark measurements into a text report with targets, a CSV of the single
 * runs and data files for gnuplot. Case and Floor find or create the entries that hold results,
 * while Find and FindFloor look them up without changing anything. PrintReport and WritePlotData
 * reduce the rounds to medians over the runs marked ok; a figure without such a run becomes NAN,
 * which Fixed prints as "-". Within PrintReport a Verdicts object per row gathers the target
 * checks, and its misses add up to the returned count. WriteCsv skips the medians and writes
 * failed runs too.
 */
#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "bench/text.h"

namespace bench {

namespace {

// Works both ways: a KB figure divided by it gives MB, and a limit in MB times it gives KB, as in
// 64 * kMB = 65536.
constexpr double kMB = 1024.0;  // ru_maxrss is in KB

// Takes the median of one figure over the runs marked ok. With no such run the list stays empty
// and the result is NAN, so callers need no separate test before printing.
template <typename T, typename F>
double MedianOf(const std::vector<T>& runs, F&& field) {
  std::vector<double> values;
  for (const auto& run : runs) {
    if (run.ok) values.push_back(field(run));
  }
  return Median(values);
}

std::string Fixed(double value, int decimals) {
  // NAN stands for "no usable run", so a missing figure shows as a dash and cannot be taken for a
  // zero.
  if (std::isnan(value)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Collects the target results of one report row. Code may also push a line straight into items to
// show a figure that has no target; such a line does not touch missed.
struct Verdicts {
  std::vector<std::string> items;
  int missed = 0;
  // A comparison with NAN is false and so counts as a miss; callers that want no verdict for a
  // missing figure must test for it first.
  void Check(bool holds, const std::string& text) {
    // The text goes in as an argument and not as the format, so a percent sign in it stays
    // literal.
    items.push_back(Format("%s %s", holds ? "ok" : "MISS", text.c_str()));
    if (!holds) ++missed;
  }
  std::string Text() const {
    if (items.empty()) return "-";
    std::string all;
    for (const auto& item : items) {
      if (!all.empty()) all += "; ";
      all += item;
    }
    return all;
  }
};

// Medians of one core case.
struct CaseMedians {
  // True once at least one run was ok. While it is false the figures below stay NAN, but the
  // counters are still filled.
  bool valid = false;
  double ns = NAN, cpu = NAN, eps = NAN, rssKb = NAN, ratioB = NAN, ratioC = NAN;
  // Sums over all rounds, failed ones included, and not medians: one bad round must not vanish
  // behind good ones.
  uint64_t lost = 0, refused = 0, faults = 0;
  int failed = 0;
};

// Accepts null and then returns an invalid result, so the answer of Find can be passed in directly
// even when that case was not measured.
CaseMedians Medians(const CaseRuns* runs) {
  CaseMedians m;
  if (runs == nullptr) return m;
  for (const auto& run : runs->runs) {
    if (!run.ok) ++m.failed;
    // Added before ok matters: what a failed run lost still shows in the row.
    m.lost += run.lost;
    m.refused += run.refused;
    // Unreleased frames are folded into faults here; the CSV keeps the two apart.
    m.faults += run.faults + run.unreleased;
  }
  // An empty list gives 0 < 0 and is invalid as well. With 3 runs, 2 failures still leave a valid
  // case whose median rests on the one good run.
  m.valid = m.failed < static_cast<int>(runs->runs.size());
  if (!m.valid) return m;
  m.ns = MedianOf(runs->runs, [](const FrameResult& r) { return r.NsPerEvent(); });
  m.cpu = MedianOf(runs->runs, [](const FrameResult& r) { return r.CpuPerEvent(); });
  m.eps = MedianOf(runs->runs, [](const FrameResult& r) { return r.EventsPerSecond(); });
  m.rssKb =
      MedianOf(runs->runs, [](const FrameResult& r) { return static_cast<double>(r.maxRssKb); });
  // These lists already hold one ratio per round, so this is a median of ratios and not a ratio of
  // two medians. Ratios of 1.0, 1.2 and 3.0 give 1.2.
  m.ratioB = Median(runs->ratioB);
  m.ratioC = Median(runs->ratioC);
  return m;
}

// "median [min-max]" of one figure over the rounds.
std::string Spread(const std::vector<double>& values, int decimals) {
  if (values.empty()) return "-";
  // Values 3, 1 and 2 with one decimal come out as "2.0 [1.0-3.0]". A single round has no range,
  // so the next line prints the bare figure.
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  if (values.size() == 1) return Fixed(values.front(), decimals);
  return Format("%s [%s-%s]", Fixed(Median(values), decimals).c_str(),
                Fixed(*low, decimals).c_str(), Fixed(*high, decimals).c_str());
}

// The figures of the paced rows, one value per round.
struct PacedFigures {
  // Latencies and cpu are in µs, rss is in MB. rss can be shorter than the others, because a core
  // round without a good idle run adds none, so the lists must not be matched by index.
  std::vector<double> p50, p99, p999, max, cpu, rss;
};

}  // namespace

// Takes its argument by value because it sorts: the caller's lists stay in the order of the
// rounds.
double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // An even count takes the mean of the two middle values: 4, 1, 3, 2 sort to 1, 2, 3, 4 and give
  // 2.5. The test for an empty list above keeps n / 2 - 1 from wrapping round.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string SizeLabel(uint32_t size) {
  if (size == 0) return "none";
  // Only whole multiples are shown in KB: 16384 becomes "16 KB", while 1536 stays "1536 B". Zero
  // is taken out first, since 0 % 1024 is 0 too and would read "0 KB".
  if (size % 1024 == 0) return Format("%u KB", size / 1024);
  return Format("%u B", size);
}

// Finds the entry of a key or appends an empty one, so repeated rounds of a case collect in one
// place and the report lists cases in the order they were first asked for.
CaseRuns& Measurements::Case(const CaseKey& key) {
  for (auto& c : cases) {
    if (c.key == key) return c;
  }
  cases.push_back(CaseRuns{key, {}, {}, {}});
  return cases.back();
}

// Unlike Case, this adds nothing for an unknown key but returns null, so reporting leaves the
// measurements as they are.
const CaseRuns* Measurements::Find(const CaseKey& key) const {
  for (const auto& c : cases) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

// Works like Case, with the frame size alone as the key.
FloorRuns& Measurements::Floor(uint32_t size) {
  for (auto& f : floors) {
    if (f.size == size) return f;
  }
  floors.push_back(FloorRuns{size, {}, {}, {}});
  return floors.back();
}

// Null means that this size has no floor runs; callers must test for it.
const FloorRuns* Measurements::FindFloor(uint32_t size) const {
  for (const auto& f : floors) {
    if (f.size == size) return &f;
  }
  return nullptr;
}

namespace {

// The longest label, "write plug flood", has 16 characters and just fills the mode column of the
// core table.
std::string ModeLabel(const CaseKey& k) {
  std::string mode = k.keep ? "keep" : "write";
  if (k.separate) mode += " plug";
  if (k.flood) mode += " flood";
  return mode;
}

}  // namespace

// Prints the sections in a fixed order and returns how many checks failed, over all of them. Zero
// means that no check failed, not that each target was tested: a check whose base figure is
// missing is often skipped.
int PrintReport(FILE* out, const Measurements& m, int rounds, uint32_t window, double idleSeconds) {
  int missed = 0;
  // The two idle baselines are taken first because the tables below subtract them. If no idle run
  // was ok they are NAN, and the "over idle" columns show a dash.
  const double floorIdleKb =
      MedianOf(m.floorIdle, [](const FloorResult& r) { return static_cast<double>(r.maxRssKb); });
  const double coreIdleKb =
      MedianOf(m.coreIdle, [](const FrameResult& r) { return static_cast<double>(r.maxRssKb); });

  std::fprintf(out, "\n== Floor: median of %d round(s); at most %u frames in flight ==\n", rounds,
               window);
  std::fprintf(out, "%-7s %9s %9s %9s %9s %9s  %s\n", "size", "a ns/ev", "b ns/ev", "b cpu/ev",
               "c ns/ev", "c cpu/ev", "c peak RSS MB (over idle)");
  for (const auto& f : m.floors) {
    auto ns = [](const FloorResult& r) { return r.NsPerEvent(); };
    auto cpu = [](const FloorResult& r) { return r.CpuPerEvent(); };
    auto rss = [](const FloorResult& r) { return static_cast<double>(r.maxRssKb); };
    // Kept in KB until the baseline is off: 10240 KB over an idle 2048 KB prints as 10.0 (+8.0).
    const double cRss = MedianOf(f.c, rss);
    std::fprintf(out, "%-7s %9s %9s %9s %9s %9s  %s (+%s)\n", SizeLabel(f.size).c_str(),
                 Fixed(MedianOf(f.a, ns), 1).c_str(), Fixed(MedianOf(f.b, ns), 1).c_str(),
                 Fixed(MedianOf(f.b, cpu), 1).c_str(), Fixed(MedianOf(f.c, ns), 1).c_str(),
                 Fixed(MedianOf(f.c, cpu), 1).c_str(), Fixed(cRss / kMB, 1).c_str(),
                 Fixed((cRss - floorIdleKb) / kMB, 1).c_str());
  }

  std::fprintf(out, "\n== Core: median of %d round(s); ratios are per round, then the median ==\n",
               rounds);
  std::fprintf(out,
               "(ns/ev: wall time per frame, first sent to last handled; cpu/ev: CPU time of the "
               "whole core process over that time;\n RSS: ru_maxrss, over the idle core's %s MB; "
               "lost: deliveries missing over all rounds;\n mode: write or keep; plug: P producer "
               "plugins of one thread each (else one plugin, P threads); flood: no window)\n",
               Fixed(coreIdleKb / kMB, 1).c_str());
  std::fprintf(out, "%-7s %2s %2s %-16s %9s %8s %8s %14s %5s %6s %6s  %s\n", "size", "K", "P",
               "mode", "events/s", "ns/ev", "cpu/ev", "RSS MB (+idle)", "lost", "/b", "/c",
               "targets");
  for (const auto& c : m.cases) {
    const CaseKey& k = c.key;
    const CaseMedians med = Medians(&c);
    const FloorRuns* floor = m.FindFloor(k.size);
    // NAN when this size has no floor entry or no good run in it; the memory comparison further
    // down is then left out.
    const double cRss =
        floor ? MedianOf(floor->c,
                         [](const FloorResult& r) { return static_cast<double>(r.maxRssKb); })
              : NAN;

    Verdicts v;
    // However many runs failed, they count as one miss. The targets below are still checked on the
    // rounds that went well.
    if (med.failed > 0) v.Check(false, Format("%d run(s) failed", med.failed));
    // Refused frames and faults fall under the same words, and they count over all rounds.
    if (med.lost || med.refused || med.faults) v.Check(false, "frames lost");
    // The branches exclude one another: flooded cases first, then writes from separate plugins,
    // then plain writes. A keep case without flood matches none, so it has no targets and can miss
    // only through failed runs or lost frames.
    if (med.valid && k.flood) {
      if (k.size == 16384 && k.producers == 16) {
        const double over = med.rssKb - coreIdleKb;
        v.Check(over <= 64 * kMB, Format("RSS +%.1f MB <= 64", over / kMB));
      }
    } else if (med.valid && !k.keep && k.separate) {
      if (k.producers == 16) {
        // The base is the same size and consumer count with one producer. Its key leaves out
        // separate, so the 16-plugin row is measured against the ordinary one-producer case.
        const CaseMedians one = Medians(m.Find(CaseKey{k.size, k.consumers, 1, false}));
        // The lowest share of the one-producer rate that passes, looser for empty frames. The name
        // hides the FloorRuns pointer of the outer scope. At 900000 events/s against 1000000 the
        // share is 0.9, which passes either limit.
        const double floor = k.size == 0 ? 0.6 : 0.8;
        // Without a good base case there is no verdict, and so no miss.
        if (one.valid) {
          const double share = med.eps / one.eps;
          v.Check(share >= floor, Format("events/s %.3fx P=1 >= %.1fx", share, floor));
        }
      }
    } else if (med.valid && !k.keep) {
      if (k.size <= 1024 && k.consumers == 1) {
        v.Check(med.ratioC <= 1.5, Format("ns %.2fx c <= 1.5x", med.ratioC));
      }
      if (k.size == 16384 && k.consumers == 1) {
        const double limit = k.producers == 1 ? 1.4 : 1.5;
        v.Check(med.ratioB <= limit, Format("ns %.2fx b <= %.1fx", med.ratioB, limit));
      }
      if (k.size == 16384 && k.consumers == 4) {
        v.Check(med.ratioB <= 1.6, Format("ns %.2fx b <= 1.6x", med.ratioB));
      }
      if (k.size == 131072) {
        v.Check(med.ratioB <= 2.0, Format("ns %.2fx b <= 2.0x", med.ratioB));
      }
      // More than one consumer is required because the divisor below is consumers - 1.
      if (k.consumers > 1) {
        const CaseMedians one = Medians(m.Find(CaseKey{k.size, 1, k.producers, false}));
        if (one.valid) {
          // Spreads the extra time over the added consumers: 400 ns with 4 consumers against 280
          // ns with 1 gives 120 / 3 = 40 ns each, within the limit of 50.
          const double each = (med.ns - one.ns) / (k.consumers - 1);
          v.Check(each <= 50, Format("%+.1f ns/consumer <= 50", each));
        }
      }
      if (k.producers == 16) {
        const CaseMedians one = Medians(m.Find(CaseKey{k.size, k.consumers, 1, false}));
        const double floor = k.size == 0 ? 0.6 : 0.8;
        if (one.valid) {
          const double share = med.eps / one.eps;
          v.Check(share >= floor, Format("events/s %.3fx P=1 >= %.1fx", share, floor));
        }
      }
      if (k.size == 16384 && !std::isnan(cRss)) {
        // Compares growth with growth, since the two processes start from different idle sizes. A
        // core going from 10240 to 20480 KB and a floor going from 2048 to 8192 KB differ by 10240
        // - 6144 = 4096 KB, which just meets the limit.
        const double over = (med.rssKb - coreIdleKb) - (cRss - floorIdleKb);
        v.Check(over <= 4 * kMB, Format("RSS %+.1f MB vs c, <= 4", over / kMB));
      }
    }
    missed += v.missed;
    std::fprintf(out, "%-7s %2u %2u %-16s %9s %8s %8s %6s (+%5s) %5llu %6s %6s  %s\n",
                 SizeLabel(k.size).c_str(), k.consumers, k.producers, ModeLabel(k).c_str(),
                 Fixed(med.eps, 0).c_str(), Fixed(med.ns, 1).c_str(), Fixed(med.cpu, 1).c_str(),
                 Fixed(med.rssKb / kMB, 1).c_str(),
                 Fixed((med.rssKb - coreIdleKb) / kMB, 1).c_str(),
                 static_cast<unsigned long long>(med.lost), Fixed(med.ratioB, 2).c_str(),
                 Fixed(med.ratioC, 2).c_str(), v.Text().c_str());
  }

  // The heading reads front(), so this test must come first. It names the camera count of the
  // first row for the whole section.
  if (!m.paced.empty()) {
    std::fprintf(
        out,
        "\n== Paced: %u cameras (producer plugins of one thread each), 16 KB frames, a 128 KB key "
        "frame every 30; core and floor interleaved, %d round(s) ==\n"
        "(each figure: median [min-max] over the rounds; latency: stamp just before the send to "
        "consumer 0's Write;\n cpu/frame: CPU time of the whole process from the first send to "
        "the last frame handled, per frame;\n RSS +idle: ru_maxrss over the idle core with the "
        "same plugins / over the floor's child before its threads start;\n floor: camera threads "
        "on absolute deadlines, malloc + memcpy, mutex + condition variable, one dispatch "
        "thread, K consumers)\n",
        m.paced.front().cameras, rounds);
    std::fprintf(out, "%-4s %2s %-5s %-20s %-20s %-20s %-22s %-18s %-16s %5s  %s\n", "fps", "K",
                 "run", "p50 us", "p99 us", "p99.9 us", "max us", "cpu/frame us", "RSS +idle MB",
                 "lost", "targets");
    for (const auto& p : m.paced) {
      PacedFigures core, floor;
      // The columns core and floor runs share, in µs.
      auto AddLatencyAndCpu = [](PacedFigures& figures, const auto& run) {
        figures.p50.push_back(run.latencyMedianNs / 1e3);
        figures.p99.push_back(run.latencyP99Ns / 1e3);
        figures.p999.push_back(run.latencyP999Ns / 1e3);
        figures.max.push_back(run.latencyMaxNs / 1e3);
        figures.cpu.push_back(run.CpuPerEvent() / 1e3);
      };
      int failed = 0;
      uint64_t lost = 0;
      for (size_t r = 0; r < p.runs.size(); ++r) {
        const FrameResult& run = p.runs[r];
        failed += run.ok ? 0 : 1;
        // Summed before the failed run is skipped, so its losses still count.
        lost += run.lost + run.refused + run.faults;
        if (!run.ok) continue;
        AddLatencyAndCpu(core, run);
        // The idle run of the same round is the baseline. If it is absent or failed, the round
        // keeps its latencies but adds no memory figure.
        if (r < p.idle.size() && p.idle[r].ok)
          core.rss.push_back((run.maxRssKb - p.idle[r].maxRssKb) / kMB);
      }
      int floorFailed = 0;
      uint64_t floorLost = 0;
      for (const PacedFloorResult& run : p.floor) {
        floorFailed += run.ok ? 0 : 1;
        floorLost += run.lost + run.faults;
        if (!run.ok) continue;
        AddLatencyAndCpu(floor, run);
        // A floor run carries its own baseline, so no second list has to be matched by round.
        floor.rss.push_back((run.maxRssKb - run.idleRssKb) / kMB);
      }

      Verdicts v;
      if (failed) v.Check(false, Format("%d core run(s) failed", failed));
      if (floorFailed) v.Check(false, Format("%d floor run(s) failed", floorFailed));
      if (lost || floorLost) v.Check(false, "frames lost");
      // Here the median of each side is taken first and then divided, unlike the per-round ratios
      // of the core table: 220 µs against 200 µs gives 1.10x. If either side has no good round the
      // result is NAN, and the tests below then give no verdict.
      const double cpu = Median(core.cpu) / Median(floor.cpu);
      const double p50 = Median(core.p50) / Median(floor.p50);
      const double p99 = Median(core.p99) / Median(floor.p99);
      const double rss = Median(core.rss) - Median(floor.rss);
      // Targets apply at these three rates only; other rates are reported for information.
      if (p.fps == 25 || p.fps == 30 || p.fps == 120) {
        if (!std::isnan(cpu)) v.Check(cpu <= 1.15, Format("cpu %.2fx <= 1.15x", cpu));
        if (!std::isnan(p50)) v.Check(p50 <= 1.2, Format("p50 %.2fx <= 1.2x", p50));
        if (!std::isnan(p99)) v.Check(p99 <= 1.5, Format("p99 %.2fx <= 1.5x", p99));
        if (!std::isnan(rss)) v.Check(rss <= 3, Format("RSS %+.1f MB <= +3", rss));
      } else {
        // Pushed past Check on purpose of the count: the line shows up in the row but can't be a
        // miss.
        v.items.push_back(Format("(no target) cpu %.2fx, p50 %.2fx, p99 %.2fx, RSS %+.1f MB", cpu,
                                 p50, p99, rss));
      }
      missed += v.missed;
      auto row = [&](const char* who, const PacedFigures& f, uint64_t l, const std::string& t) {
        std::fprintf(out, "%-4u %2u %-5s %-20s %-20s %-20s %-22s %-18s %-16s %5llu  %s\n", p.fps,
                     p.consumers, who, Spread(f.p50, 1).c_str(), Spread(f.p99, 1).c_str(),
                     Spread(f.p999, 1).c_str(), Spread(f.max, 1).c_str(), Spread(f.cpu, 1).c_str(),
                     Spread(f.rss, 1).c_str(), static_cast<unsigned long long>(l), t.c_str());
      };
      // The verdicts compare both sides, so they stand on the core row alone and the floor row
      // leaves its targets blank.
      row("core", core, lost, v.Text());
      row("floor", floor, floorLost, "");
    }
  }

  if (!m.idleCost.empty()) {
    std::fprintf(out,
                 "\n== Idle: the core at rest for %.0f s, no frame flowing (all its threads; "
                 "wake-ups: voluntary context switches) ==\n",
                 idleSeconds);
    std::fprintf(out, "%-30s %8s %12s %11s  %s\n", "plugins", "threads", "CPU % core", "wake-ups/s",
                 "targets");
    // Set by a row without sample plugins and read by the rows after it, so that row has to come
    // first in idleCost. While it is NAN the later rows print no difference.
    double baseWakeups = NAN;
    for (const auto& row : m.idleCost) {
      const IdleCostResult& r = row.result;
      Verdicts v;
      if (!r.ok) {
        v.Check(false, "run failed");
      } else {
        // CpuShare is a fraction of one core: 0.001 becomes 0.100 %.
        const double share = r.CpuShare() * 100;
        v.Check(share < 0.2, Format("CPU %.3f %% < 0.2 %%", share));
        if (!row.samplePlugins) {
          // Nothing but the core's own threads: the monitor's tick, and once
          // a minute its usage line, which the dispatch loop wakes for and
          // which brings the status report (3 wake-ups of the loop at most).
          // One more than that: a window's edge may fall between two ticks.
          baseWakeups = r.WakeupsPerSecond();
          // The limit is a count for the window and not a rate, because the minute's lines come in
          // whole numbers. A 90 s window allows 900 + 3 * 2 + 1 = 907 wake-ups.
          const double seconds = r.windowNs / 1e9;
          v.Check(static_cast<double>(r.wakeups) <= 10 * seconds + 3 * std::ceil(seconds / 60) + 1,
                  Format("%.2f/s <= 10/s + the minute's lines", baseWakeups));
        } else if (!std::isnan(baseWakeups)) {
          v.items.push_back(
              Format("%+.1f/s over the do-nothing row (the plugins' threads and "
                     "what they ask of the core)",
                     r.WakeupsPerSecond() - baseWakeups));
        }
      }
      missed += v.missed;
      std::fprintf(out, "%-30s %8s %12s %11s  %s\n", row.label.c_str(),
                   r.ok ? Format("%u", r.threadsAfter).c_str() : "-",
                   r.ok ? Fixed(r.CpuShare() * 100, 3).c_str() : "-",
                   r.ok ? Fixed(r.WakeupsPerSecond(), 1).c_str() : "-", v.Text().c_str());
      // A failed run has no thread details worth printing; its row above already shows dashes and
      // the miss.
      if (!r.ok) continue;
      if (r.threadsBefore != r.threadsAfter) {
        std::fprintf(out, "  (threads %u at the window's start, %u at its end)\n", r.threadsBefore,
                     r.threadsAfter);
      }
      // Which thread wakes how often (the threads carry no names: each is
      // shown by its ID's distance from the main thread's, which follows
      // the order they were made in, and where it sleeps).
      int mainTid = 0;
      // Zero means that no thread was seen yet; after that the smallest ID wins and serves as the
      // main thread's. IDs 4100 and 4102 are shown as main+0 and main+2.
      for (const IdleThread& t : r.threads)
        mainTid = mainTid == 0 ? t.tid : std::min(mainTid, t.tid);
      std::string woke;
      uint32_t quiet = 0;
      for (const IdleThread& t : r.threads) {
        // Threads that never woke are only counted, which keeps the list to those that cost
        // something.
        if (t.wakeups == 0) {
          ++quiet;
          continue;
        }
        // Scales to a rate per second: 30 wake-ups in a window of 60e9 ns give 0.50/s.
        woke += Format("  thread main+%d: %.2f/s, %.2f ms CPU, sleeps in %s\n", t.tid - mainTid,
                       t.wakeups * 1e9 / r.windowNs, t.cpuNs / 1e6, t.wchan.c_str());
      }
      std::fprintf(out, "%s  (%u thread(s) never woke)\n", woke.c_str(), quiet);
    }
  }

  std::fprintf(out, "\n== Start-up and shutdown: median of %d round(s) ==\n", rounds);
  std::fprintf(out, "%-22s %12s %14s %13s %8s  %s\n", "plugins", "loaded ms", "started ms",
               "shutdown ms", "RSS MB", "target");
  // Prints one row, or nothing when the variant was not run. The target flag decides whether the
  // start-up limit applies to it.
  auto startupRow = [&](const char* label, const std::vector<StartupResult>& runs, bool target) {
    if (runs.empty()) return;
    int failed = 0;
    for (const auto& r : runs) failed += r.ok ? 0 : 1;
    const double started = MedianOf(runs, [](const StartupResult& r) { return r.startupNs; }) / 1e6;
    Verdicts v;
    if (failed) v.Check(false, Format("%d run(s) failed", failed));
    // When all runs failed, started is NAN and would fail the comparison; this test keeps that
    // from counting as a second miss.
    if (target && failed < static_cast<int>(runs.size())) {
      v.Check(started < 100, Format("start-up %.1f ms < 100", started));
    }
    missed += v.missed;
    std::fprintf(
        out, "%-22s %12s %14s %13s %8s  %s\n", label,
        Fixed(MedianOf(runs, [](const StartupResult& r) { return r.loadedNs; }) / 1e6, 1).c_str(),
        Fixed(started, 1).c_str(),
        Fixed(MedianOf(runs, [](const StartupResult& r) { return r.shutdownNs; }) / 1e6, 1).c_str(),
        Fixed(
            MedianOf(runs, [](const StartupResult& r) { return static_cast<double>(r.maxRssKb); }) /
                kMB,
            1)
            .c_str(),
        v.Text().c_str());
  };
  startupRow("marker only", m.startup0, false);
  startupRow("64 do-nothing + marker", m.startup64, true);
  std::fprintf(out,
               "(from fork+exec to the marker's Load, loaded last, and to its Write of the "
               "\"successfully started\" line; shutdown: SIGTERM to exit)\n");

  std::fprintf(
      out,
      "\n== Suppressed log message (Google Benchmark, LogMessage level 0 under threshold 25) ==\n");
  // Three outcomes: a benchmark that did not run is no miss, one that ran and failed is a miss,
  // and a good one is checked against the limit.
  if (!m.log.ran) {
    std::fprintf(out, "not run (log_bench not built)\n");
  } else if (!m.log.ok) {
    std::fprintf(out, "MISS log_bench failed: %s\n", m.log.error.c_str());
    ++missed;
  } else {
    Verdicts v;
    v.Check(m.log.suppressedNs < 50, Format("%.1f ns < 50", m.log.suppressedNs));
    missed += v.missed;
    std::fprintf(out, "1 thread %s ns, 4 threads %s ns each; passing level query %s ns  %s\n",
                 Fixed(m.log.suppressedNs, 1).c_str(), Fixed(m.log.suppressed4Ns, 1).c_str(),
                 Fixed(m.log.levelQueryNs, 1).c_str(), v.Text().c_str());
  }
  std::fprintf(out, "\ntargets missed: %d\n", missed);
  return missed;
}

// Writes one line per run, failed ones included with ok as 0, so the medians of the report can be
// worked out again from it. The log benchmark has one line per figure instead.
void WriteCsv(const std::string& path, const Measurements& m) {
  std::ofstream csv(path);
  // Fields go by position, and runs of commas below stand for columns a kind does not fill. Lines
  // may stop early, many of them at error, so a new column belongs at the end; one put in the
  // middle means recounting the commas of each kind.
  csv << "kind,size,consumers,producers,mode,round,ok,events,ns_per_event,cpu_ns_per_event,"
         "events_per_s,max_rss_kb,cpu_total_ms,lost,refused,faults,unreleased,window_sleeps,"
         "shutdown_ms,startup_ms,error,producers_as,window,fps,latency_median_us,"
         "latency_p99_us,latency_max_us,latency_p999_us,rss_over_idle_kb\n";
  // Doubles inner quotes and turns line breaks into blanks, so an error text stays one field on
  // one line: a"b becomes "a""b".
  auto quote = [](const std::string& text) {
    std::string q = "\"";
    for (char ch : text)
      q += ch == '"' ? std::string("\"\"") : std::string(1, ch == '\n' ? ' ' : ch);
    return q + "\"";
  };
  for (const auto& c : m.cases) {
    for (size_t r = 0; r < c.runs.size(); ++r) {
      const auto& run = c.runs[r];
      csv << "core," << c.key.size << ',' << c.key.consumers << ',' << c.key.producers << ','
          << (c.key.keep ? "keep" : "write") << ',' << r << ',' << run.ok << ',' << run.events
          << ',' << run.NsPerEvent() << ',' << run.CpuPerEvent() << ',' << run.EventsPerSecond()
          << ',' << run.maxRssKb << ',' << run.cpuTotalNs / 1e6 << ',' << run.lost << ','
          << run.refused << ',' << run.faults << ',' << run.unreleased << ',' << run.windowSleeps
          << ',' << run.shutdownNs / 1e6 << ",," << quote(run.error) << ','
          << (c.key.separate ? "plugins" : "threads") << ',' << (c.key.flood ? "none" : "256")
          << ",0," << run.latencyMedianNs / 1e3 << ',' << run.latencyP99Ns / 1e3 << ','
          << run.latencyMaxNs / 1e3 << '\n';
    }
  }
  // Only paced rows fill the last two columns.
  for (const auto& p : m.paced) {
    for (size_t r = 0; r < p.runs.size(); ++r) {
      const auto& run = p.runs[r];
      // Zero stands for "no good idle run in this round". The last column is then 0 as well, and
      // not the full memory of the process.
      const long idleKb = r < p.idle.size() && p.idle[r].ok ? p.idle[r].maxRssKb : 0;
      csv << "paced,16384," << p.consumers << ',' << p.cameras << ",write," << r << ',' << run.ok
          << ',' << run.events << ",," << run.CpuPerEvent() << ",," << run.maxRssKb << ','
          << run.cpuTotalNs / 1e6 << ',' << run.lost << ',' << run.refused << ',' << run.faults
          << ",,," << run.shutdownNs / 1e6 << ",," << quote(run.error) << ",plugins,none," << p.fps
          << ',' << run.latencyMedianNs / 1e3 << ',' << run.latencyP99Ns / 1e3 << ','
          << run.latencyMaxNs / 1e3 << ',' << run.latencyP999Ns / 1e3 << ','
          << (idleKb ? run.maxRssKb - idleKb : 0) << '\n';
    }
    for (size_t r = 0; r < p.floor.size(); ++r) {
      const auto& run = p.floor[r];
      csv << "paced-floor,16384," << p.consumers << ',' << p.cameras << ",write," << r << ','
          << run.ok << ',' << run.events << ",," << run.CpuPerEvent() << ",," << run.maxRssKb
          << ",," << run.lost << ",," << run.faults << ",,,,," << quote(run.error)
          << ",threads,none," << p.fps << ',' << run.latencyMedianNs / 1e3 << ','
          << run.latencyP99Ns / 1e3 << ',' << run.latencyMaxNs / 1e3 << ','
          << run.latencyP999Ns / 1e3 << ',' << run.maxRssKb - run.idleRssKb << '\n';
    }
  }
  // Idle cost rows: cpu_total_ms is the CPU over the window, events the
  // wake-ups in it, ns_per_event empty, events_per_s the wake-ups per second.
  for (const auto& row : m.idleCost) {
    const auto& r = row.result;
    // The label of the row goes into the mode column, quoted because it is free text.
    csv << "idle-cost,0,0,0," << quote(row.label) << ",0," << r.ok << ',' << r.wakeups << ",,,"
        << r.WakeupsPerSecond() << ",," << r.cpuNs / 1e6 << ",,,,,,,," << quote(r.error) << '\n';
  }
  for (size_t r = 0; r < m.coreIdle.size(); ++r) {
    const auto& run = m.coreIdle[r];
    // No frames flow at rest, so events is 0 and the figures per event stay empty.
    csv << "core-idle,0,1,1,write," << r << ',' << run.ok << ",0,,,," << run.maxRssKb << ','
        << run.cpuTotalNs / 1e6 << ",,,,,," << run.shutdownNs / 1e6 << ",," << quote(run.error)
        << '\n';
  }
  // Shared by the three floor variants and the idle floor, which passes size 0.
  auto floorRows = [&](const char* kind, uint32_t size, const std::vector<FloorResult>& runs) {
    for (size_t r = 0; r < runs.size(); ++r) {
      const auto& run = runs[r];
      csv << kind << ',' << size << ",1,1,," << r << ',' << run.ok << ',' << run.events << ','
          << run.NsPerEvent() << ',' << run.CpuPerEvent() << ','
          << (run.elapsedNs > 0 ? run.events * 1e9 / run.elapsedNs : 0) << ',' << run.maxRssKb
          << ',' << run.cpuNs / 1e6 << ",,,,,,,," << quote(run.error) << '\n';
    }
  };
  for (const auto& f : m.floors) {
    floorRows("floor-a", f.size, f.a);
    floorRows("floor-b", f.size, f.b);
    floorRows("floor-c", f.size, f.c);
  }
  floorRows("floor-idle", 0, m.floorIdle);
  auto startupRows = [&](const char* kind, const std::vector<StartupResult>& runs) {
    for (size_t r = 0; r < runs.size(); ++r) {
      const auto& run = runs[r];
      csv << kind << ",0,0,0,," << r << ',' << run.ok << ",,,,," << run.maxRssKb << ",,,,,,,"
          << run.shutdownNs / 1e6 << ',' << run.startupNs / 1e6 << ',' << quote(run.error) << '\n';
    }
  };
  startupRows("startup-0", m.startup0);
  startupRows("startup-64", m.startup64);
  // The log figures are times per call, so they go into ns_per_event. Without a good run there are
  // no such lines at all.
  if (m.log.ok) {
    csv << "log-suppressed,,,,,,1,," << m.log.suppressedNs << ",,,,,,,,,,,,\n";
    csv << "log-suppressed-4threads,,,,,,1,," << m.log.suppressed4Ns << ",,,,,,,,,,,,\n";
    csv << "log-level-query,,,,,,1,," << m.log.levelQueryNs << ",,,,,,,,,,,,\n";
  }
}

// Writes the medians as two text files for plotting, one of time per frame over producers and one
// of latency over frame rate. The directory must exist, as opening a stream does not create it.
void WritePlotData(const std::string& dir, const Measurements& m) {
  std::ofstream producers(dir + "/bench-producers.dat");
  // Sizes in the order they first appear in the cases, which also sets the order of the blocks.
  std::vector<uint32_t> sizes;
  for (const auto& c : m.cases) {
    if (std::find(sizes.begin(), sizes.end(), c.key.size) == sizes.end())
      sizes.push_back(c.key.size);
  }
  // One block per size and kind, the blocks separated by two blank lines
  // (gnuplot's `index`); the first line of each is its title.
  for (uint32_t size : sizes) {
    for (bool separate : {false, true}) {
      std::vector<std::pair<uint32_t, double>> points;
      for (const auto& c : m.cases) {
        const CaseKey& k = c.key;
        // Keeps to one consumer, write mode and no flood, so that the number of producers is the
        // only thing that changes along a curve.
        if (k.size != size || k.consumers != 1 || k.keep || k.flood) continue;
        // With a single producer the two arrangements share one case, so the ordinary P=1 case is
        // also the first point of the plugin curve.
        if (k.separate != separate && !(separate && k.producers == 1)) continue;
        const CaseMedians med = Medians(&c);
        if (med.valid) points.emplace_back(k.producers, med.ns);
      }
      // Pairs sort by their first member, so the points run from few producers to many whatever
      // order the cases were measured in.
      std::sort(points.begin(), points.end());
      // One point draws no line. A skipped block leaves no gap in the file, so the index of the
      // later blocks moves down by one; go by the title to find a curve.
      if (points.size() < 2) continue;
      producers << "P \"" << SizeLabel(size) << (separate ? ", P plugins" : ", 1 plugin P threads")
                << "\"\n";
      for (const auto& [p, ns] : points) producers << p << ' ' << ns << '\n';
      producers << "\n\n";
    }
  }
  // Paced: one block per K, run (core, floor) and percentile, the same way.
  std::ofstream latency(dir + "/bench-latency.dat");
  std::vector<uint32_t> ks;
  for (const auto& p : m.paced) {
    if (std::find(ks.begin(), ks.end(), p.consumers) == ks.end()) ks.push_back(p.consumers);
  }
  for (uint32_t k : ks) {
    // The flags form the four curves of each K: core p50, core p99, floor p50 and floor p99.
    for (bool core : {true, false}) {
      for (bool p99 : {false, true}) {
        std::vector<std::pair<uint32_t, double>> points;
        for (const auto& p : m.paced) {
          if (p.consumers != k) continue;
          std::vector<double> values;
          if (core) {
            for (const auto& r : p.runs) {
              if (r.ok) values.push_back((p99 ? r.latencyP99Ns : r.latencyMedianNs) / 1e3);
            }
          } else {
            for (const auto& r : p.floor) {
              if (r.ok) values.push_back((p99 ? r.latencyP99Ns : r.latencyMedianNs) / 1e3);
            }
          }
          // The horizontal axis is the total rate over all cameras: 16 cameras at 25 fps stand at
          // 400. Rows without a good run are left out, so no NAN reaches the file.
          if (!values.empty()) points.emplace_back(p.cameras * p.fps, Median(values));
        }
        std::sort(points.begin(), points.end());
        // Unlike the producer curves, a single point is enough to write a block here.
        if (points.empty()) continue;
        latency << "rate \"" << (core ? "core" : "floor") << (p99 ? " p99" : " p50") << ", K=" << k
                << "\"\n";
        for (const auto& [rate, us] : points) latency << rate << ' ' << us << '\n';
        latency << "\n\n";
      }
    }
  }
}

}  // namespace bench
