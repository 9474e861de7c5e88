// The fast engine's animation encode in steps, for any executor (threads of
// its own, or jobs on libuv's pool): Start, then Work on as many threads at
// once as wanted, each returning when nothing is left for it, then Finish
// once every Work call has returned. EncodeAnimation (apng.h) runs the same
// steps on threads of its own; the bytes are the same whatever runs them.
//
// No Node.js, V8 or NAN type appears here.
#ifndef PNGMILL_APNG_APNG_WRITE_H_
#define PNGMILL_APNG_APNG_WRITE_H_

#include <memory>

#include "apng/apng.h"

namespace pngmill {

class FastAnimation;

class AnimationJob {
 public:
  // `input` (options.engine kEngineFast) and the rows it points to must
  // stay as they are until the job is done.
  explicit AnimationJob(const AnimationInput& input);
  ~AnimationJob();
  AnimationJob(const AnimationJob&) = delete;
  AnimationJob& operator=(const AnimationJob&) = delete;

  // CheckAnimation, the head and the first picture's plan: the first call
  // does them, calls on other threads meanwhile wait for it. A failure is
  // kept for Finish.
  void Start() noexcept;
  // Threads the animation can keep busy: 1 to `limit`. Any thread, any time.
  unsigned Threads(unsigned limit) const;
  // After Start (on this thread or another).
  void Work() noexcept;
  // The file; throws the first failure as EncodeError.
  PngBytes Finish();

 private:
  std::unique_ptr<FastAnimation> state_;
};

}  // namespace pngmill

#endif  // PNGMILL_APNG_APNG_WRITE_H_
