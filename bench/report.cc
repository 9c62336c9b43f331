#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "bench/text.h"

namespace bench {

namespace {

constexpr double kMB = 1024.0;  // ru_maxrss is in KB

template <typename T, typename F>
double MedianOf(const std::vector<T>& runs, F&& field) {
  std::vector<double> values;
  for (const auto& run : runs) {
    if (run.ok) values.push_back(field(run));
  }
  return Median(values);
}

std::string Fixed(double value, int decimals) {
  if (std::isnan(value)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

struct Verdicts {
  std::vector<std::string> items;
  int missed = 0;
  void Check(bool holds, const std::string& text) {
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
  bool valid = false;
  double ns = NAN, cpu = NAN, eps = NAN, rssKb = NAN, ratioB = NAN, ratioC = NAN;
  uint64_t lost = 0, refused = 0, faults = 0;
  int failed = 0;
};

CaseMedians Medians(const CaseRuns* runs) {
  CaseMedians m;
  if (runs == nullptr) return m;
  for (const auto& run : runs->runs) {
    if (!run.ok) ++m.failed;
    m.lost += run.lost;
    m.refused += run.refused;
    m.faults += run.faults + run.unreleased;
  }
  m.valid = m.failed < static_cast<int>(runs->runs.size());
  if (!m.valid) return m;
  m.ns = MedianOf(runs->runs, [](const FrameResult& r) { return r.NsPerEvent(); });
  m.cpu = MedianOf(runs->runs, [](const FrameResult& r) { return r.CpuPerEvent(); });
  m.eps = MedianOf(runs->runs, [](const FrameResult& r) { return r.EventsPerSecond(); });
  m.rssKb =
      MedianOf(runs->runs, [](const FrameResult& r) { return static_cast<double>(r.maxRssKb); });
  m.ratioB = Median(runs->ratioB);
  m.ratioC = Median(runs->ratioC);
  return m;
}

}  // namespace

double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string SizeLabel(uint32_t size) {
  if (size == 0) return "none";
  if (size % 1024 == 0) return Format("%u KB", size / 1024);
  return Format("%u B", size);
}

CaseRuns& Measurements::Case(const CaseKey& key) {
  for (auto& c : cases) {
    if (c.key == key) return c;
  }
  cases.push_back(CaseRuns{key, {}, {}, {}});
  return cases.back();
}

const CaseRuns* Measurements::Find(const CaseKey& key) const {
  for (const auto& c : cases) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

FloorRuns& Measurements::Floor(uint32_t size) {
  for (auto& f : floors) {
    if (f.size == size) return f;
  }
  floors.push_back(FloorRuns{size, {}, {}, {}});
  return floors.back();
}

const FloorRuns* Measurements::FindFloor(uint32_t size) const {
  for (const auto& f : floors) {
    if (f.size == size) return &f;
  }
  return nullptr;
}

namespace {

std::string ModeLabel(const CaseKey& k) {
  std::string mode = k.keep ? "keep" : "write";
  if (k.separate) mode += " plug";
  if (k.flood) mode += " flood";
  return mode;
}

}  // namespace

int PrintReport(FILE* out, const Measurements& m, int rounds, uint32_t window) {
  int missed = 0;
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
    const double cRss =
        floor ? MedianOf(floor->c,
                         [](const FloorResult& r) { return static_cast<double>(r.maxRssKb); })
              : NAN;

    Verdicts v;
    if (med.failed > 0) v.Check(false, Format("%d run(s) failed", med.failed));
    if (med.lost || med.refused || med.faults) v.Check(false, "frames lost");
    if (med.valid && k.flood) {
      if (k.size == 16384 && k.producers == 16) {
        const double over = med.rssKb - coreIdleKb;
        v.Check(over <= 64 * kMB, Format("RSS +%.1f MB <= 64", over / kMB));
      }
    } else if (med.valid && !k.keep && k.separate) {
      if (k.producers == 16) {
        const CaseMedians one = Medians(m.Find(CaseKey{k.size, k.consumers, 1, false}));
        const double floor = k.size == 0 ? 0.6 : 0.8;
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
      if (k.consumers > 1) {
        const CaseMedians one = Medians(m.Find(CaseKey{k.size, 1, k.producers, false}));
        if (one.valid) {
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

  if (!m.paced.empty()) {
    const FloorRuns* floor16 = m.FindFloor(16384);
    const double cRssOver =
        floor16 ? MedianOf(floor16->c,
                           [](const FloorResult& r) { return static_cast<double>(r.maxRssKb); }) -
                      floorIdleKb
                : NAN;
    std::fprintf(
        out,
        "\n== Paced: producer plugins of one thread each (cameras), 16 KB frames, a 128 KB "
        "key frame every 30; median of %d round(s) ==\n(latency: the producer's "
        "eventCallback to the first consumer's Write, every frame of the run)\n",
        rounds);
    std::fprintf(out, "%-8s %5s %9s %11s %11s %11s %14s %5s  %s\n", "cameras", "fps", "offered/s",
                 "median us", "p99 us", "max us", "RSS MB (+idle)", "lost", "targets");
    for (const auto& p : m.paced) {
      int failed = 0;
      uint64_t lost = 0;
      for (const auto& r : p.runs) {
        failed += r.ok ? 0 : 1;
        lost += r.lost + r.refused + r.faults;
      }
      const double median =
          MedianOf(p.runs, [](const FrameResult& r) { return r.latencyMedianNs; });
      const double p99 = MedianOf(p.runs, [](const FrameResult& r) { return r.latencyP99Ns; });
      double worst = NAN;
      for (const auto& r : p.runs) {
        if (r.ok) worst = std::isnan(worst) ? r.latencyMaxNs : std::max(worst, r.latencyMaxNs);
      }
      const double rss =
          MedianOf(p.runs, [](const FrameResult& r) { return static_cast<double>(r.maxRssKb); });
      Verdicts v;
      if (failed) v.Check(false, Format("%d run(s) failed", failed));
      if (lost) v.Check(false, "frames lost");
      if (failed < static_cast<int>(p.runs.size()) && p.cameras == 16 && p.fps == 120) {
        v.Check(p99 <= 1e6, Format("p99 %.0f us <= 1000", p99 / 1e3));
        if (!std::isnan(cRssOver)) {
          const double over = (rss - coreIdleKb) - cRssOver;
          v.Check(over <= 8 * kMB, Format("RSS %+.1f MB vs c, <= 8", over / kMB));
        }
      }
      missed += v.missed;
      std::fprintf(out, "%-8u %5u %9u %11s %11s %11s %6s (+%5s) %5llu  %s\n", p.cameras, p.fps,
                   p.cameras * p.fps, Fixed(median / 1e3, 1).c_str(), Fixed(p99 / 1e3, 1).c_str(),
                   Fixed(worst / 1e3, 1).c_str(), Fixed(rss / kMB, 1).c_str(),
                   Fixed((rss - coreIdleKb) / kMB, 1).c_str(),
                   static_cast<unsigned long long>(lost), v.Text().c_str());
    }
  }

  std::fprintf(out, "\n== Start-up and shutdown: median of %d round(s) ==\n", rounds);
  std::fprintf(out, "%-22s %12s %14s %13s %8s  %s\n", "plugins", "loaded ms", "started ms",
               "shutdown ms", "RSS MB", "target");
  auto startupRow = [&](const char* label, const std::vector<StartupResult>& runs, bool target) {
    if (runs.empty()) return;
    int failed = 0;
    for (const auto& r : runs) failed += r.ok ? 0 : 1;
    const double started = MedianOf(runs, [](const StartupResult& r) { return r.startupNs; }) / 1e6;
    Verdicts v;
    if (failed) v.Check(false, Format("%d run(s) failed", failed));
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

void WriteCsv(const std::string& path, const Measurements& m) {
  std::ofstream csv(path);
  csv << "kind,size,consumers,producers,mode,round,ok,events,ns_per_event,cpu_ns_per_event,"
         "events_per_s,max_rss_kb,cpu_total_ms,lost,refused,faults,unreleased,window_sleeps,"
         "shutdown_ms,startup_ms,error,producers_as,window,fps,latency_median_us,"
         "latency_p99_us,latency_max_us\n";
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
  for (const auto& p : m.paced) {
    for (size_t r = 0; r < p.runs.size(); ++r) {
      const auto& run = p.runs[r];
      csv << "paced,16384," << 1 << ',' << p.cameras << ",write," << r << ',' << run.ok << ','
          << run.events << ",,," << ',' << run.maxRssKb << ',' << run.cpuTotalNs / 1e6 << ','
          << run.lost << ',' << run.refused << ',' << run.faults << ",,," << run.shutdownNs / 1e6
          << ",," << quote(run.error) << ",plugins,none," << p.fps << ','
          << run.latencyMedianNs / 1e3 << ',' << run.latencyP99Ns / 1e3 << ','
          << run.latencyMaxNs / 1e3 << '\n';
    }
  }
  for (size_t r = 0; r < m.coreIdle.size(); ++r) {
    const auto& run = m.coreIdle[r];
    csv << "core-idle,0,1,1,write," << r << ',' << run.ok << ",0,,,," << run.maxRssKb << ','
        << run.cpuTotalNs / 1e6 << ",,,,,," << run.shutdownNs / 1e6 << ",," << quote(run.error)
        << '\n';
  }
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
  if (m.log.ok) {
    csv << "log-suppressed,,,,,,1,," << m.log.suppressedNs << ",,,,,,,,,,,,\n";
    csv << "log-suppressed-4threads,,,,,,1,," << m.log.suppressed4Ns << ",,,,,,,,,,,,\n";
    csv << "log-level-query,,,,,,1,," << m.log.levelQueryNs << ",,,,,,,,,,,,\n";
  }
}

void WritePlotData(const std::string& dir, const Measurements& m) {
  std::ofstream producers(dir + "/bench-producers.dat");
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
        if (k.size != size || k.consumers != 1 || k.keep || k.flood) continue;
        if (k.separate != separate && !(separate && k.producers == 1)) continue;
        const CaseMedians med = Medians(&c);
        if (med.valid) points.emplace_back(k.producers, med.ns);
      }
      std::sort(points.begin(), points.end());
      if (points.size() < 2) continue;
      producers << "P \"" << SizeLabel(size) << (separate ? ", P plugins" : ", 1 plugin P threads")
                << "\"\n";
      for (const auto& [p, ns] : points) producers << p << ' ' << ns << '\n';
      producers << "\n\n";
    }
  }
  std::ofstream latency(dir + "/bench-latency.dat");
  latency << "# offered_frames_per_s median_us p99_us max_us\n";
  for (const auto& p : m.paced) {
    const double median = MedianOf(p.runs, [](const FrameResult& r) { return r.latencyMedianNs; });
    const double p99 = MedianOf(p.runs, [](const FrameResult& r) { return r.latencyP99Ns; });
    const double worst = MedianOf(p.runs, [](const FrameResult& r) { return r.latencyMaxNs; });
    if (std::isnan(median)) continue;
    latency << p.cameras * p.fps << ' ' << median / 1e3 << ' ' << p99 / 1e3 << ' ' << worst / 1e3
            << '\n';
  }
}

}  // namespace bench
