#include "decode/engine/overlap.h"

#include <atomic>

#ifdef PNGMILL_ISAL
#include <isa-l/igzip_lib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "decode/chunk_walk.h"
#include "decode/engine/parallel.h"
#endif

// The prebuilt binaries' headers are Linux 5.10's, older than the advice
// (5.14); the value is the kernel's, and an older kernel refuses it.
#if defined(PNGMILL_ISAL) && defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
#endif

namespace pngmill {
namespace engine {

namespace {
std::atomic<uint64_t> overlapped{0};
}  // namespace

uint64_t OverlappedImages() { return overlapped.load(std::memory_order_relaxed); }

#ifndef PNGMILL_ISAL

bool InflateOverlapped(const ImageData&, uint8_t*, size_t, RowStage*, unsigned) { return false; }

#else

namespace {

// The output of one call to the inflater; the rows it completes are handed
// over after each.
constexpr size_t kBand = size_t{256} << 10;
// Deflate reaches back this far into what it has written, so rows are
// rebuilt (which closes them up over bytes already inflated) only behind it.
constexpr size_t kWindow = size_t{32} << 10;
// The least the rebuilding thread is woken for.
constexpr size_t kBatch = size_t{1} << 20;
// How far ahead of the inflater pages are faulted in, and how much at a time.
constexpr size_t kPopulateLead = size_t{8} << 20;
constexpr size_t kPopulateStep = size_t{512} << 10;

// How many rows the inflating thread has made ready for the rebuilding one.
// The inflating thread never waits here: it publishes the count, which the
// other reads as it goes, and wakes that one only once it sleeps and a batch
// of rows has gathered since. Waking it on every band, or taking a lock on
// every band, cost the inflater 10 to 40 % of its time on a loaded machine.
// The flags are sequentially consistent, so that either the sleeper sees the
// new count before it sleeps or the offer sees it asleep and wakes it under
// the lock.
class Handoff {
 public:
  explicit Handoff(uint32_t batch) : batch_(batch) {}

  // `last`: every row is there, wake the other whatever the batch.
  void Offer(uint32_t rows, bool last) {
    offered_.store(rows);
    if (sleeping_.load() && (last || rows - asleepAt_.load() >= batch_)) Wake();
  }

  void Abandon() {
    abandoned_.store(true);
    Wake();
  }

  // How many rows are ready, 0 once abandoned.
  uint32_t Peek() const { return abandoned_.load() ? 0 : offered_.load(); }

  // Waits for rows past `rebuilt`: how many rows are ready, 0 once abandoned.
  uint32_t Wait(uint32_t rebuilt) {
    if (!Ready(rebuilt)) {
      std::unique_lock<std::mutex> lock(mutex_);
      asleepAt_.store(rebuilt);
      sleeping_.store(true);
      while (!Ready(rebuilt)) wake_.wait(lock);
      sleeping_.store(false);
    }
    return abandoned_.load() ? 0 : offered_.load();
  }

 private:
  bool Ready(uint32_t rebuilt) const { return abandoned_.load() || offered_.load() > rebuilt; }
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_one();
  }

  const uint32_t batch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint32_t> offered_{0};
  std::atomic<uint32_t> asleepAt_{0};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> abandoned_{false};
};

// The thread that rebuilds the rows as they are offered. Its owner either
// offers every row and waits for it (Finish) or, leaving early, abandons
// the rest in the destructor, which joins it either way.
class RebuildThread {
 public:
  RebuildThread(RowStage* stage, uint32_t batch, uint8_t* block, size_t size)
      : stage_(stage),
        height_(stage->rows()),
        handoff_(batch),
        block_(block),
        size_(size),
        thread_([this] { Run(); }) {}
  ~RebuildThread() {
    if (thread_.joinable()) {
      handoff_.Abandon();
      thread_.join();
    }
  }
  RebuildThread(const RebuildThread&) = delete;
  RebuildThread& operator=(const RebuildThread&) = delete;

  void Offer(uint32_t rows) { handoff_.Offer(rows, false); }

  // True when every row was rebuilt (none had a bad filter byte).
  bool Finish() {
    handoff_.Offer(height_, true);
    thread_.join();
    return done_;
  }

 private:
  void Run() {
    for (;;) {
      const uint32_t rebuilt = stage_->rebuilt();
      if (rebuilt == height_) break;
      const uint32_t ready = handoff_.Peek();
      if (ready > rebuilt) {
        if (!stage_->RebuildTo(ready)) return;
        continue;
      }
      if (PopulateAhead(ready)) continue;
      if (handoff_.Wait(rebuilt) == 0) return;
    }
    done_ = true;
  }

  // Faults in the next pages the inflater will write, a step at a time,
  // while there are no rows to rebuild: a fresh block's page faults (the
  // kernel zeroing each page) are a fifth of a large decode, and the
  // inflater is the slower stage. The pages' contents are left as they are,
  // whoever writes them meanwhile. False when there is nothing to do.
  bool PopulateAhead(uint32_t ready) {
#ifdef MADV_POPULATE_WRITE
    if (!populate_) return false;
    const size_t reached = (ready < height_ ? stage_->RowStart(ready) : size_) + kWindow;
    const size_t until = reached + kPopulateLead < size_ ? reached + kPopulateLead : size_;
    if (populated_ < reached) populated_ = reached;
    if (populated_ >= until) return false;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(block_ + populated_) & ~(page - 1);
    const size_t step = until - populated_ < kPopulateStep ? until - populated_ : kPopulateStep;
    const uintptr_t to = reinterpret_cast<uintptr_t>(block_ + populated_ + step);
    // An older kernel does not know the advice.
    if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) {
      populate_ = false;
    }
    populated_ += step;
    return true;
#else
    (void)ready;
    return false;
#endif
  }

  RowStage* const stage_;
  const uint32_t height_;
  Handoff handoff_;
  uint8_t* const block_;
  const size_t size_;
  size_t populated_ = 0;
  bool populate_ = true;
  bool done_ = false;   // read after the join
  std::thread thread_;  // last: started once the rest is there
};

bool Overlap(const ImageData& source, uint8_t* block, size_t size, RowStage* stage,
             unsigned helperLimit) {
  DataChunks chunks(source);
  const uint8_t* data = nullptr;
  uint32_t held = 0;
  do {
    if (!chunks.Next(&data, &held)) return false;
  } while (held == 0);
  // The zlib header as zlib checks it, with a 32 KiB window: a smaller one
  // makes zlib refuse distances beyond it, which the one-call path weighs.
  if (held < 2) return false;
  const unsigned cmf = data[0];
  const unsigned flg = data[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) != 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0) {
    return false;
  }
  std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state);
  if (!state) return false;
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_ZLIB;
  state->next_in = const_cast<uint8_t*>(data);
  state->avail_in = held;

  const HelperLease helper(1, helperLimit);
  if (helper.taken() == 0) return false;
  // The rows of 1/16 of the image, or of 1 MiB, whichever is more.
  const uint32_t height = stage->rows();
  const uint32_t batch = stage->RowsWithin(size / 16 > kBatch ? size / 16 : kBatch) + 1;
  RebuildThread rebuild(stage, batch < height ? batch : height, block, size);
  size_t at = 0;
  // Room for a stream that goes on past the image: any byte there refuses it.
  uint8_t past[16];
  // Past the last IDAT the inflater may still hold the stream's end in its
  // bit buffer, read ahead before the output ran out: it goes on from there
  // as long as it moves.
  bool drained = false;
  while (state->block_state != ISAL_BLOCK_FINISH) {
    if (state->avail_in == 0 && !drained) {
      if (chunks.Next(&data, &held)) {
        state->next_in = const_cast<uint8_t*>(data);
        state->avail_in = held;
        continue;
      }
      if (chunks.damaged()) return false;
      drained = true;
    }
    const bool full = at == size;
    const uint32_t room =
        full ? sizeof past : static_cast<uint32_t>(size - at < kBand ? size - at : kBand);
    state->next_out = full ? past : block + at;
    state->avail_out = room;
    const int32_t bits = state->read_in_length;
    const isal_block_state blockState = state->block_state;
    if (isal_inflate(state.get()) != ISAL_DECOMP_OK) return false;
    if (drained && state->avail_out == room && state->read_in_length == bits &&
        state->block_state == blockState) {
      return false;  // the stream stops short
    }
    if (full) {
      if (state->avail_out != room) return false;
      continue;
    }
    at += room - state->avail_out;
    if (at > kWindow) rebuild.Offer(stage->RowsWithin(at - kWindow));
  }
  // Exactly the image, and the stream's end the end of the last IDAT: the
  // inflater holds input it read ahead in a bit buffer, so whole bytes
  // there are bytes after the stream.
  if (at != size || state->avail_in != 0 || state->read_in_length >= 8) return false;
  while (chunks.Next(&data, &held)) {
    if (held != 0) return false;
  }
  if (chunks.damaged()) return false;
  return rebuild.Finish();
}

}  // namespace

bool InflateOverlapped(const ImageData& source, uint8_t* block, size_t size, RowStage* stage,
                       unsigned helperLimit) {
  try {
    if (!Overlap(source, block, size, stage, helperLimit)) return false;
    overlapped.fetch_add(1, std::memory_order_relaxed);
    return true;
  } catch (const std::exception&) {
    // No thread or no memory for one: the decode goes on without it.
    return false;
  }
}

#endif  // PNGMILL_ISAL

}  // namespace engine
}  // namespace pngmill
