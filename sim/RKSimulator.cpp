/*
 * Offers simulated devices as MIDI ports, each with its own thread. A message sent to the output
 * port is queued by hostSent; run feeds it to the device, holds the answer until its latency has
 * passed and then calls the attached input handlers. lock_ guards the device and the queues,
 * deliveryLock_ the handler list, and g_registryLock the list of simulators. run takes lock_ while
 * it holds deliveryLock_, so code holding lock_ must not take deliveryLock_.
 */
#include "sim/RKSimulator.h"

#include <algorithm>

namespace tonelink::sim {
namespace {

std::mutex g_registryLock;
std::vector<std::weak_ptr<RKSimulator>> g_simulators;  // guarded by g_registryLock
int g_nextSerial = 1;

std::shared_ptr<RKSimulator> findByIdentifier(const juce::String& identifier) {
  for (auto& s : pluggedSimulators())
    if (s->inputIdentifier() == identifier || s->outputIdentifier() == identifier) return s;
  return nullptr;
}

class SimInput final : public ports::InputPort {
 public:
  SimInput(std::shared_ptr<RKSimulator> sim, ports::InputHandler handler)
      : sim_(std::move(sim)), handler_(std::move(handler)) {}
  // Waits for a delivery in progress, so the handler is not called once this returns. For the same
  // reason a port must not be destroyed from inside its own handler: the thread would wait for
  // itself.
  ~SimInput() override { sim_->detachInput(this); }
  juce::String identifier() const override { return sim_->inputIdentifier(); }
  void start() override { sim_->attachInput(this, handler_); }

 private:
  std::shared_ptr<RKSimulator> sim_;
  ports::InputHandler handler_;
};

class SimOutput final : public ports::OutputPort {
 public:
  explicit SimOutput(std::shared_ptr<RKSimulator> sim) : sim_(std::move(sim)) {}
  juce::String identifier() const override { return sim_->outputIdentifier(); }
  juce::String name() const override { return sim_->name(); }
  void startBackgroundThread() override {}
  void sendMessageNow(const juce::MidiMessage& message) override { sim_->hostSent(message); }

 private:
  std::shared_ptr<RKSimulator> sim_;
};

class SimBackend final : public ports::Backend {
 public:
  bool owns(const juce::String& identifier) const override { return identifier.startsWith("tonelink-sim:"); }
  std::vector<ports::PortInfo> inputs() override {
    std::vector<ports::PortInfo> out;
    for (auto& s : pluggedSimulators()) out.push_back({s->name(), s->inputIdentifier()});
    return out;
  }
  std::vector<ports::PortInfo> outputs() override {
    std::vector<ports::PortInfo> out;
    for (auto& s : pluggedSimulators()) out.push_back({s->name(), s->outputIdentifier()});
    return out;
  }
  std::unique_ptr<ports::InputPort> openInput(const juce::String& identifier, ports::InputHandler handler) override {
    auto sim = findByIdentifier(identifier);
    // findByIdentifier matches either direction, so an output identifier has to be turned away
    // here.
    if (sim == nullptr || sim->inputIdentifier() != identifier) return nullptr;
    return std::make_unique<SimInput>(sim, std::move(handler));
  }
  std::unique_ptr<ports::OutputPort> openOutput(const juce::String& identifier) override {
    auto sim = findByIdentifier(identifier);
    if (sim == nullptr || sim->outputIdentifier() != identifier) return nullptr;
    return std::make_unique<SimOutput>(sim);
  }
};

}  // namespace

// Returns owning pointers, so the simulators stay alive after the registry lock is released, even
// if their other owners let go.
std::vector<std::shared_ptr<RKSimulator>> pluggedSimulators() {
  std::lock_guard<std::mutex> guard(g_registryLock);
  std::vector<std::shared_ptr<RKSimulator>> out;
  for (auto& w : g_simulators)
    if (auto s = w.lock(); s != nullptr && s->plugged()) out.push_back(s);
  return out;
}

std::shared_ptr<RKSimulator> RKSimulator::create(const juce::String& portName) {
  static SimBackend backend;
  ports::addBackend(&backend);
  if (portName.isEmpty()) return nullptr;
  for (auto& s : pluggedSimulators())
    if (s->name() == portName) return nullptr;
  std::shared_ptr<RKSimulator> sim;
  {
    std::lock_guard<std::mutex> guard(g_registryLock);
    sim.reset(new RKSimulator(portName, g_nextSerial++));
    g_simulators.erase(std::remove_if(g_simulators.begin(), g_simulators.end(),
                                      [](const std::weak_ptr<RKSimulator>& w) { return w.expired(); }),
                       g_simulators.end());
    g_simulators.push_back(sim);
  }
  // The thread gets a raw pointer because a shared one would keep the simulator alive for as long
  // as the thread runs. The destructor stops the thread before the members go.
  sim->thread_ = std::thread([raw = sim.get()] { raw->run(); });
  return sim;
}

RKSimulator::RKSimulator(const juce::String& name, int serial) : name_(name), serial_(serial) {}

RKSimulator::~RKSimulator() {
  unplug();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // the last reference went away on the simulator's own thread
    else
      thread_.join();
  }
}

// Drops queued messages and waiting answers, and makes run return. It does not wait for a delivery
// already under way; the destructor's join does that.
void RKSimulator::unplug() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    plugged_ = false;
    stop_ = true;
    inbox_.clear();
    due_.clear();
  }
  wake_.notify_all();
}

bool RKSimulator::plugged() const {
  std::lock_guard<std::mutex> guard(lock_);
  return plugged_;
}

// Applies to messages the thread has yet to take from the inbox; answers already waiting keep
// their due time. A negative value counts as zero.
void RKSimulator::setLatency(std::chrono::milliseconds latency) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    latency_ = std::max(latency, std::chrono::milliseconds(0));
  }
  wake_.notify_all();
}

void RKSimulator::setFaults(const Faults& f) {
  std::lock_guard<std::mutex> guard(lock_);
  device_.setFaults(f);
}

void RKSimulator::setRegister(uint8_t address, Bytes body) {
  std::lock_guard<std::mutex> guard(lock_);
  device_.setRegister(address, std::move(body));
}

std::optional<Bytes> RKSimulator::writtenRegister(uint8_t address) {
  std::lock_guard<std::mutex> guard(lock_);
  return device_.writtenRegister(address);
}

// Removes the oldest bytes first. Messages run together in the result, with no mark where one
// ends.
Bytes RKSimulator::takeReceived(std::size_t capacity) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::size_t n = std::min(capacity, received_.size());
  Bytes out(received_.begin(), received_.begin() + static_cast<long>(n));
  received_.erase(received_.begin(), received_.begin() + static_cast<long>(n));
  return out;
}

// Only queues the message, so the sender never waits for the device. The log keeps the newest
// kReceivedLimit bytes, and the arrival time is noted here so that latency counts from the send.
void RKSimulator::hostSent(const juce::MidiMessage& message) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!plugged_) return;
    const uint8_t* raw = message.getRawData();
    received_.insert(received_.end(), raw, raw + message.getRawDataSize());
    if (received_.size() > kReceivedLimit)
      received_.erase(received_.begin(), received_.end() - static_cast<long>(kReceivedLimit));
    inbox_.emplace_back(Clock::now(), Bytes(raw, raw + message.getRawDataSize()));
  }
  wake_.notify_one();
}

void RKSimulator::attachInput(const void* port, ports::InputHandler handler) {
  std::lock_guard<std::mutex> guard(deliveryLock_);
  inputs_.emplace_back(port, std::move(handler));
}

void RKSimulator::detachInput(const void* port) {
  std::lock_guard<std::mutex> guard(deliveryLock_);  // waits for a delivery in progress
  inputs_.erase(std::remove_if(inputs_.begin(), inputs_.end(), [&](const auto& p) { return p.first == port; }),
                inputs_.end());
}

// The device is used under lock_, but handlers are called after that lock is released, so a
// handler can send the next frame through hostSent without a deadlock.
void RKSimulator::run() {
  for (;;) {
    std::vector<Bytes> answers;
    {
      std::unique_lock<std::mutex> guard(lock_);
      for (;;) {
        if (stop_) return;
        // The device takes each frame as it arrives; its answers wait their latency.
        while (!inbox_.empty()) {
          auto [arrived, message] = std::move(inbox_.front());
          inbox_.pop_front();
          auto a = device_.receive(message.data(), message.size());
          // With a latency of 10 ms, messages arriving at 0 and 3 ms are answered at 10 and 13 ms.
          // Answers leave in queue order: if latency then drops to 0, a later answer still waits
          // behind the one due at 13 ms.
          if (!a.empty()) due_.emplace_back(arrived + latency_, std::move(a));
        }
        if (!due_.empty() && due_.front().first <= Clock::now()) {
          answers = std::move(due_.front().second);
          due_.pop_front();
          break;
        }
        // Only this thread adds to due_, so with nothing due it can sleep without a timeout until
        // a message or a stop arrives.
        if (due_.empty())
          wake_.wait(guard, [&] { return stop_ || !inbox_.empty(); });
        else
          wake_.wait_until(guard, due_.front().first, [&] { return stop_ || !inbox_.empty(); });
      }
    }
    std::lock_guard<std::mutex> delivery(deliveryLock_);
    // unplug may have run between the two locks; the batch taken above is then discarded.
    if (!plugged()) return;
    for (const Bytes& a : answers) {
      const juce::MidiMessage m(a.data(), static_cast<int>(a.size()), 0.0);
      for (auto& [port, handler] : inputs_) handler(inputIdentifier(), m);
    }
  }
}

}  // namespace tonelink::sim
