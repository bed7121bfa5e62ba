#include "writer.h"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "frame_timer_state.h"

namespace orvane::diag::internal {
namespace {

// The recorder whose writer loop runs on this thread, if any: lifecycle calls made from the
// record sink must neither wait for nor join the thread they run on.
constinit thread_local const FrameTimerState* t_writer_of = nullptr;

bool OnWriterThread(const FrameTimerState& s) { return t_writer_of == &s; }

[[noreturn]] void RefuseOnWriterThread(const char* what) {
  throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), what);
}

constexpr auto kWindowLength = std::chrono::seconds(1);

void CountOutcome(PreviewWindowAccum& window, PreviewTerminalOutcome outcome) {
  switch (outcome) {
    case PreviewTerminalOutcome::Presented: ++window.presented; break;
    case PreviewTerminalOutcome::Coalesced: ++window.coalesced; break;
    case PreviewTerminalOutcome::Cancelled: ++window.cancelled; break;
    case PreviewTerminalOutcome::Failed: ++window.failed; break;
    case PreviewTerminalOutcome::Stale: ++window.stale; break;
    case PreviewTerminalOutcome::Dropped: ++window.dropped; break;
    default: break;  // unknown outcomes still reach the sink, counted nowhere
  }
}

void Fold(PreviewWindowAccum& window, const PreviewRequestRecord& record) {
  if (!window.has_records) {
    window.window_start = std::chrono::steady_clock::now();
    window.has_records = true;
  }
  CountOutcome(window, record.outcome);
  if (record.outcome == PreviewTerminalOutcome::Presented && !record.dropped) {
    window.AddPresentedIntervals(record);
  }
}

void DeliverToSink(FrameTimerState& s, const PreviewRequestRecord& record) {
  PreviewRecordSink sink;
  {
    std::lock_guard lock(s.sink_mutex);
    sink = s.sink;
  }
  if (!sink) {
    return;
  }
  try {
    sink(record);
  } catch (...) {
    // A failing sink loses its own delivery; it must not end the editor's process.
  }
}

// The window's line, when the window is due: it holds records and a flush or stop forces it
// or one second or more has passed since its first record. Resets the window it formats.
std::optional<std::string> TakeDueLine(FrameTimerState& s, bool force) {
  PreviewWindowAccum& window = s.window;
  if (!window.has_records ||
      !(force || std::chrono::steady_clock::now() - window.window_start >= kWindowLength)) {
    return std::nullopt;
  }
  uint64_t lost = 0;
  {
    StateLock lock(s.mutex);
    lost = s.lost;
  }
  std::string line = FormatPreviewWindow(window, lost);
  window.Reset();
  return line;
}

// Outside the recorder's lock: a file that takes its time (or never returns) stalls only the
// writer, while recording goes on and, with the queue full, counts lost records.
void WriteLineToFile(FrameTimerState& s, const std::string& line) {
  std::string path;
  uint64_t generation = 0;
  {
    StateLock lock(s.mutex);
    path = s.output_path;
    generation = s.output_generation;
  }
  s.log_file.Append(path, generation, line);
}

void WriterLoop(FrameTimerState& s) {
  t_writer_of = &s;
  RecordQueue batch;
  std::unique_lock lock(s.mutex.underlying());
  for (;;) {
    s.writer_wake.wait(lock, [&] { return s.stop || s.flush || (!s.paused && !s.queue.empty()); });
    s.busy = true;
    batch.Swap(s.queue);  // the queue takes the drained slots of the previous batch
    const bool stop_seen = s.stop;
    const bool force = s.flush || s.stop;
    const uint64_t flush_ticket = s.flush_requests;
    lock.unlock();

    // Every record is counted before the sink sees it; the sink runs without any lock.
    for (const PreviewRequestRecord& record : batch) {
      Fold(s.window, record);
      DeliverToSink(s, record);
    }
    batch.Clear();
    const std::optional<std::string> line = TakeDueLine(s, force);
    if (line) {
      WriteLineToFile(s, *line);
      s.written_log.Append(*line);
    }

    lock.lock();
    if (force) {
      s.flushes_served = flush_ticket;
    }
    // A flush asked for after the batch was taken did not force this cycle's window; it
    // stays asked for, so the next cycle runs at once and writes it.
    s.flush = s.flushes_served != s.flush_requests;
    s.busy = false;
    // Likewise a stop seen only now gets one more, forced, cycle before the thread ends.
    if (s.stop && stop_seen && s.queue.empty()) {
      s.writer_ended = true;
      lock.unlock();
      s.cycle_done.notify_all();
      return;
    }
    lock.unlock();
    s.cycle_done.notify_all();
    lock.lock();
  }
}

}  // namespace

void StartWriter(FrameTimerState& s, FrameTimerMode mode) {
  std::unique_lock lock(s.mutex.underlying());
  if (OnWriterThread(s)) {
    // The sink asked for recording while its own writer runs: that writer serves it, and
    // waiting for a stop in progress would wait for this very thread to end.
    return;
  }
  // A stop in progress owns the writer until its join returns and its reset is done; a new
  // writer starts after it, and recording resumes after the reset turned it off.
  s.cycle_done.wait(lock, [&] { return !s.stopping; });
  g_mode.store(mode, std::memory_order_relaxed);
  if (s.started) {
    return;
  }
  s.stop = false;
  s.writer_ended = false;
  std::thread writer(WriterLoop, std::ref(s));
  s.writer = std::move(writer);  // not joinable here: every stop moves the thread out
  s.started = true;
}

void StopWriter(FrameTimerState& s, const std::function<void()>& while_stopped) {
  std::thread writer;
  {
    std::unique_lock lock(s.mutex.underlying());
    if (OnWriterThread(s)) {
      // Refused before anything changes, so the recording mode keeps its writer.
      RefuseOnWriterThread("FrameTimer: the writer cannot join itself");
    }
    if (s.stopping) {
      // Another caller is joining the writer; its stop serves this one too.
      s.cycle_done.wait(lock, [&] { return !s.stopping; });
      return;
    }
    s.stop = true;
    s.paused = false;
    writer = std::move(s.writer);
    s.stopping = true;
  }
  s.writer_wake.notify_all();
  s.cycle_done.notify_all();

  // Resets only the run this call stopped: no writer starts while `stopping` is set, so the
  // writer reset here is the one joined.
  const auto finish = [&] {
    {
      StateLock lock(s.mutex);
      s.stop = false;
      s.started = false;
      s.writer_ended = false;
      s.stopping = false;
    }
    s.cycle_done.notify_all();
  };
  if (writer.joinable()) {
    try {
      writer.join();
    } catch (...) {
      writer.detach();
      finish();
      throw;
    }
  }
  if (while_stopped) {
    try {
      while_stopped();
    } catch (...) {
      finish();
      throw;
    }
  }
  finish();
}

void FlushWriter(FrameTimerState& s) {
  std::unique_lock lock(s.mutex.underlying());
  if (!s.started || s.writer_ended) {
    return;
  }
  if (OnWriterThread(s)) {
    RefuseOnWriterThread("FrameTimer: the writer cannot wait for its own flush");
  }
  s.paused = false;
  s.flush = true;
  const uint64_t ticket = ++s.flush_requests;
  lock.unlock();
  s.writer_wake.notify_all();
  lock.lock();
  s.cycle_done.wait(lock, [&] {
    return s.writer_ended || !s.started ||
           (s.flushes_served >= ticket && s.queue.empty() && !s.busy);
  });
}

}  // namespace orvane::diag::internal
