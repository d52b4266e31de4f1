#include "device/RKPorts.h"

#include <algorithm>
#include <mutex>

namespace tonelink::ports {
namespace {

std::mutex g_lock;
std::vector<Backend*> g_added;  // guarded by g_lock

std::vector<Backend*> backends() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<Backend*> all{&systemBackend()};
  all.insert(all.end(), g_added.begin(), g_added.end());
  return all;
}

Backend* ownerOf(const juce::String& identifier) {
  const auto all = backends();
  for (auto it = all.rbegin(); it != all.rend(); ++it)  // the system back end last: it claims anything
    if ((*it)->owns(identifier)) return *it;
  return &systemBackend();
}

}  // namespace

void addBackend(Backend* backend) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (std::find(g_added.begin(), g_added.end(), backend) == g_added.end()) g_added.push_back(backend);
}

void removeBackend(Backend* backend) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_added.erase(std::remove(g_added.begin(), g_added.end(), backend), g_added.end());
}

std::vector<PortInfo> availableInputs() {
  std::vector<PortInfo> out;
  for (Backend* b : backends()) {
    auto list = b->inputs();
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

std::vector<PortInfo> availableOutputs() {
  std::vector<PortInfo> out;
  for (Backend* b : backends()) {
    auto list = b->outputs();
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

std::unique_ptr<InputPort> openInput(const juce::String& identifier, InputHandler handler) {
  if (identifier.isEmpty()) return nullptr;
  return ownerOf(identifier)->openInput(identifier, std::move(handler));
}

std::unique_ptr<OutputPort> openOutput(const juce::String& identifier) {
  if (identifier.isEmpty()) return nullptr;
  return ownerOf(identifier)->openOutput(identifier);
}

}  // namespace tonelink::ports
