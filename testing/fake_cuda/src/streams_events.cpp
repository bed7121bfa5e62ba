// Streams and events. Work runs when it is enqueued, so every stream is always complete;
// what remains of a stream is its identity (checked on use) and the record of calls on it.
// Event timings come from the test's script.
#include "runtime_state.h"

using namespace orvane::fake_cuda;

namespace {

// Synchronisations report an error left pending by an earlier asynchronous failure.
cudaError_t TakePendingError() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  const cudaError_t error = state.pending_error;
  state.pending_error = cudaSuccess;
  return error;
}

// Compares the handle with the set without dereferencing it, so a handle that was already
// destroyed can be tested.
bool IsLiveEvent(cudaEvent_t event) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  return event != nullptr && state.events.count(event) != 0;
}

bool IsStream(cudaStream_t stream) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  return IsLiveStream(state, stream);
}

}  // namespace

extern "C" {

// Recorded as cudaStreamCreateWithFlags, the name that injections and CountCalls have to use.
cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  ApiCall call("cudaStreamCreateWithFlags");
  // Bad arguments are turned down before Injected(), so they leave an injected failure waiting for
  // the next valid call. `*stream` is not written on any failure.
  if (stream == nullptr || flags > cudaStreamNonBlocking) return call.Done(cudaErrorInvalidValue);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  auto* created = new CUstream_st{flags};
  {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.streams.insert(created);
  }
  *stream = created;
  // The handle did not exist when the ApiCall was built, so it is added now to let the log tie the
  // creation to later calls on the stream.
  call.record().stream = created;
  return call.Done(cudaSuccess);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  ApiCall call("cudaStreamDestroy", stream);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  State& state = GetState();
  {
    std::lock_guard lock(state.mutex);
    // Erasing is both the check and the claim: of two calls with the same handle, one removes it
    // and goes on to delete, and the other gets an error. The null, legacy and per-thread handles
    // are not in the set, so they cannot be destroyed although other calls accept them.
    if (state.streams.erase(stream) == 0) return call.Done(cudaErrorInvalidResourceHandle);
  }
  delete stream;
  return call.Done(cudaSuccess);
}

// The handle is checked before the pending error is taken, so a call on a dead stream does not
// swallow that error.
cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  ApiCall call("cudaStreamSynchronize", stream);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  if (!IsStream(stream)) return call.Done(cudaErrorInvalidResourceHandle);
  return call.Done(TakePendingError());
}

// Reports success for any live stream and leaves a pending error for the next synchronisation.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  ApiCall call("cudaStreamQuery", stream);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  return call.Done(IsStream(stream) ? cudaSuccess : cudaErrorInvalidResourceHandle);
}

// There is nothing to wait for, so this only checks both handles. The event does not need to have
// been recorded, and the flags are ignored.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int) {
  ApiCall call("cudaStreamWaitEvent", stream);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  if (!IsStream(stream) || !IsLiveEvent(event)) return call.Done(cudaErrorInvalidResourceHandle);
  return call.Done(cudaSuccess);
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* user_data) {
  ApiCall call("cudaLaunchHostFunc", stream);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  if (!IsStream(stream)) return call.Done(cudaErrorInvalidResourceHandle);
  if (fn == nullptr) return call.Done(cudaErrorInvalidValue);
  // Runs on the calling thread with no lock held, before this call is recorded. Runtime calls made
  // inside `fn` therefore appear in the log ahead of cudaLaunchHostFunc.
  fn(user_data);
  return call.Done(cudaSuccess);
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  ApiCall call("cudaEventCreateWithFlags");
  if (event == nullptr) return call.Done(cudaErrorInvalidValue);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  // The flags are stored as given. cudaEventElapsedTime later reads the timing bit from them.
  auto* created = new CUevent_st{flags, false};
  {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.events.insert(created);
  }
  *event = created;
  return call.Done(cudaSuccess);
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  ApiCall call("cudaEventDestroy");
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  State& state = GetState();
  {
    std::lock_guard lock(state.mutex);
    // As with streams, only the call that removes the handle from the set goes on to delete it, so
    // a second destroy returns an error.
    if (event == nullptr || state.events.erase(event) == 0) return call.Done(cudaErrorInvalidResourceHandle);
  }
  delete event;
  return call.Done(cudaSuccess);
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  ApiCall call("cudaEventRecord", stream);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  if (!IsLiveEvent(event) || !IsStream(stream)) return call.Done(cudaErrorInvalidResourceHandle);
  State& state = GetState();
  {
    std::lock_guard lock(state.mutex);
    // Once set, the mark stays for the life of the event; recording again changes nothing. No time
    // is stored, only the fact that timing may be asked for.
    event->recorded = true;
  }
  return call.Done(cudaSuccess);
}

// Takes the same process-wide pending error as cudaStreamSynchronize. An event that was never
// recorded is accepted.
cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  ApiCall call("cudaEventSynchronize");
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  if (!IsLiveEvent(event)) return call.Done(cudaErrorInvalidResourceHandle);
  return call.Done(TakePendingError());
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  ApiCall call("cudaEventQuery");
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  return call.Done(IsLiveEvent(event) ? cudaSuccess : cudaErrorInvalidResourceHandle);
}

// Each successful call uses up one scripted time, whichever events are passed. With a script of
// 1.5 and 2.0, three calls give 1.5, 2.0 and then 0.
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  ApiCall call("cudaEventElapsedTime");
  if (ms == nullptr) return call.Done(cudaErrorInvalidValue);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  if (!IsLiveEvent(start) || !IsLiveEvent(end)) return call.Done(cudaErrorInvalidResourceHandle);
  cudaError_t result = cudaSuccess;
  {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    // Both events need timing enabled and a recording. Combining the flags with `|` finds the
    // disabling bit in either one. On this path `*ms` is left alone and no scripted time is used
    // up.
    if ((start->flags | end->flags) & cudaEventDisableTiming || !start->recorded || !end->recorded) {
      result = cudaErrorInvalidResourceHandle;
    } else {
      *ms = 0.0f;
      if (!state.elapsed_times.empty()) {
        *ms = state.elapsed_times.front();
        state.elapsed_times.pop_front();
      }
    }
  }
  return call.Done(result);
}
}
