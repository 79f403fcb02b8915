// The table that stands in for the kernel's listening sockets in tests.
#include <platformsocketowners/simulated_socket_owners.h>

namespace platformsocketowners {

void SimulatedSocketOwners::listen(std::uint32_t address, std::uint16_t port, std::uint32_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  listening_[{address, port}] = uid;
}

void SimulatedSocketOwners::close(std::uint32_t address, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  listening_[{address, port}].reset();
}

void SimulatedSocketOwners::listen_on_other_ports(std::optional<std::uint32_t> uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  others_ = uid;
}

void SimulatedSocketOwners::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  listening_.clear();
}

void SimulatedSocketOwners::on_question(std::function<void(std::uint16_t port)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void SimulatedSocketOwners::fail_with(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  error_ = error;
}

unsigned long SimulatedSocketOwners::asked(std::uint16_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = asked_.find(port);
  return it == asked_.end() ? 0 : it->second;
}

ListenerOwner SimulatedSocketOwners::listener_owner(std::uint32_t address, std::uint16_t port) {
  std::function<void(std::uint16_t)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++asked_[port];
    hook = hook_;
  }
  if (hook) hook(port);
  std::lock_guard<std::mutex> lock(mutex_);
  ListenerOwner answer;
  if (error_ != 0) {
    answer.status = ListenerOwner::Status::Failed;
    answer.error = error_;
    return answer;
  }
  const auto exact = listening_.find({address, port});
  const auto any = listening_.find({ANY_ADDRESS, port});
  std::optional<std::uint32_t> uid;
  if (exact != listening_.end() && exact->second)
    uid = exact->second;
  else if (any != listening_.end() && any->second)
    uid = any->second;
  else if (exact == listening_.end() && any == listening_.end())
    uid = others_;
  if (!uid) return answer;
  answer.status = ListenerOwner::Status::Listening;
  answer.uid = *uid;
  return answer;
}

std::vector<Listener> SimulatedSocketOwners::listeners() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Listener> out;
  if (error_ != 0) return out;
  for (const auto& [where, uid] : listening_)
    if (uid) out.push_back({where.first, where.second, *uid});
  return out;
}

}  // namespace platformsocketowners
