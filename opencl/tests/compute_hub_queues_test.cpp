// Queue slots and thread queue scopes. Runs with ORVANE_OPENCL_DEVICE=pthread, so default
// options initialise the hub on PoCL's CPU device.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

#include "orvane/opencl/compute_hub.h"

namespace orvane {
namespace {

// Scopes before initialisation only store and return handles, so any distinct value will do.
cl_command_queue FakeQueue(std::uintptr_t value) {
  return reinterpret_cast<cl_command_queue>(value);
}

// Runs `body` on a thread of its own, so thread-local queue state it leaves behind dies with it.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread(body).join();
}

// A queue of the caller's own on the hub's context, released when it ends.
class OwnQueue {
 public:
  OwnQueue() {
    auto& hub = ComputeHub::Instance();
    cl_int status = CL_SUCCESS;
    queue_ = clCreateCommandQueue(hub.Context(), hub.Device(), 0, &status);
    EXPECT_EQ(status, CL_SUCCESS);
  }
  OwnQueue(const OwnQueue&) = delete;
  OwnQueue& operator=(const OwnQueue&) = delete;
  ~OwnQueue() { clReleaseCommandQueue(queue_); }
  cl_command_queue get() const { return queue_; }

 private:
  cl_command_queue queue_ = nullptr;
};

cl_command_queue_properties QueueProperties(cl_command_queue queue) {
  cl_command_queue_properties properties = 0;
  EXPECT_EQ(
      clGetCommandQueueInfo(queue, CL_QUEUE_PROPERTIES, sizeof(properties), &properties, nullptr),
      CL_SUCCESS);
  return properties;
}

TEST(ComputeHubQueuesBeforeInitialization, ScopesWorkAndCreationNeedsAContext) {
  auto& hub = ComputeHub::Instance();
  ASSERT_FALSE(hub.IsInitialized());
  EXPECT_EQ(hub.Queue(), nullptr);
  {
    auto scope = hub.EnterThreadQueueScope(FakeQueue(0x100));
    EXPECT_EQ(hub.Queue(), FakeQueue(0x100));
  }
  EXPECT_EQ(hub.Queue(), nullptr);

  try {
    hub.ScopeQueue();
    FAIL() << "ScopeQueue() needs a context";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[FATAL] ComputeHub: ScopeQueue requires an initialized context.");
  }
  try {
    hub.InstallProfilingQueueOverride();
    FAIL() << "InstallProfilingQueueOverride() needs a context";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(
        e.what(),
        "[FATAL] ComputeHub: InstallProfilingQueueOverride requires an initialized context.");
  }
  EXPECT_FALSE(hub.HasProfilingQueue());
  EXPECT_FALSE(hub.ProfilingQueueInstalled());
}

TEST(ComputeHubQueuesBeforeInitialization, NullScopeQueueIsRejectedWithoutChange) {
  auto& hub = ComputeHub::Instance();
  auto outer = hub.EnterThreadQueueScope(FakeQueue(0x200));
  try {
    hub.EnterThreadQueueScope(nullptr);
    FAIL() << "a null queue must be rejected";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ComputeHub::EnterThreadQueueScope: queue must not be null.");
  }
  EXPECT_EQ(hub.Queue(), FakeQueue(0x200));
}

class ComputeHubQueues : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ComputeHub::Instance().Initialize({}); }
};

TEST_F(ComputeHubQueues, EnvironmentPreferenceInitialisesTheStandingQueues) {
  auto& hub = ComputeHub::Instance();
  ASSERT_TRUE(hub.IsInitialized());
  EXPECT_EQ(hub.Capabilities().device_name.rfind("pthread", 0), 0u)
      << hub.Capabilities().device_name;
  const cl_command_queue product = hub.ProductQueue();
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(hub.Queue(), product);

  const cl_command_queue scope = hub.ScopeQueue();
  ASSERT_NE(scope, nullptr);
  EXPECT_NE(scope, product);
  EXPECT_EQ(hub.ScopeQueue(), scope);
  EXPECT_EQ(QueueProperties(scope), 0u);
  EXPECT_EQ(hub.Queue(), product);  // the scope queue is handed out only by ScopeQueue()
}

TEST_F(ComputeHubQueues, PushedQueueThenOverrideThenProductQueue) {
  auto& hub = ComputeHub::Instance();
  const cl_command_queue product = hub.ProductQueue();
  OwnQueue own;

  hub.InstallProfilingQueueOverride();
  const cl_command_queue profiling = hub.Queue();
  ASSERT_NE(profiling, nullptr);
  EXPECT_NE(profiling, product);
  EXPECT_TRUE(QueueProperties(profiling) & CL_QUEUE_PROFILING_ENABLE);
  EXPECT_TRUE(hub.HasProfilingQueue());
  EXPECT_TRUE(hub.ProfilingQueueInstalled());
  EXPECT_EQ(hub.ProductQueue(), product);
  {
    auto scope = hub.EnterThreadQueueScope(own.get());
    EXPECT_EQ(hub.Queue(), own.get());
    OnFreshThread([&] { EXPECT_EQ(hub.Queue(), profiling); });  // scopes are per thread
  }
  EXPECT_EQ(hub.Queue(), profiling);

  hub.ClearQueueOverride();
  EXPECT_EQ(hub.Queue(), product);
  EXPECT_FALSE(hub.ProfilingQueueInstalled());
  EXPECT_TRUE(hub.HasProfilingQueue());

  hub.InstallProfilingQueueOverride();
  EXPECT_EQ(hub.Queue(), profiling);  // the same queue, not a second one
  hub.ClearQueueOverride();
}

TEST_F(ComputeHubQueues, NestedScopesRestoreInReverseOrder) {
  auto& hub = ComputeHub::Instance();
  OwnQueue outer_queue;
  OwnQueue inner_queue;
  {
    auto outer = hub.EnterThreadQueueScope(outer_queue.get());
    {
      auto inner = hub.EnterThreadQueueScope(inner_queue.get());
      EXPECT_EQ(hub.Queue(), inner_queue.get());
    }
    EXPECT_EQ(hub.Queue(), outer_queue.get());
  }
  EXPECT_EQ(hub.Queue(), hub.ProductQueue());
}

TEST_F(ComputeHubQueues, MovedFromGuardsRestoreNothing) {
  auto& hub = ComputeHub::Instance();
  const cl_command_queue product = hub.ProductQueue();
  OnFreshThread([&] {
    {
      auto first = hub.EnterThreadQueueScope(FakeQueue(0x300));
      {
        auto moved = std::move(first);
        EXPECT_EQ(hub.Queue(), FakeQueue(0x300));
      }  // `moved` restores once
      EXPECT_EQ(hub.Queue(), product);
      auto later = hub.EnterThreadQueueScope(FakeQueue(0x400));
      // `first` is moved-from: taking `later` over restores nothing first.
      first = std::move(later);
      EXPECT_EQ(hub.Queue(), FakeQueue(0x400));
      first = std::move(first);
      EXPECT_EQ(hub.Queue(), FakeQueue(0x400));
    }  // `later` restores nothing, `first` restores the product queue
    EXPECT_EQ(hub.Queue(), product);
  });
  OnFreshThread([&] {
    auto target = hub.EnterThreadQueueScope(FakeQueue(0x500));  // saved: none
    auto source = hub.EnterThreadQueueScope(FakeQueue(0x600));  // saved: 0x500
    target = std::move(source);  // the active target restores its saved queue first
    EXPECT_EQ(hub.Queue(), product);
    { auto drop = std::move(target); }
    EXPECT_EQ(hub.Queue(), FakeQueue(0x500));  // what `source` had saved
  });
}

}  // namespace
}  // namespace orvane
