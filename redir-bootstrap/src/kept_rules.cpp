// The rules of ours the firewall held when the bootstrap started, asked
// apart: the answer comes back as text from the call's child.
#include "user_record.h"

#include <sstream>

namespace redirbootstrap {

namespace {

// The kept rules as the call's answer (it runs in a child) and back.
std::string kept_text(const kept_rules& kept) {
  std::ostringstream out;
  for (const auto& [uid, queues] : kept.queues)
    for (const std::uint16_t q : queues) out << "q " << uid << " " << q << "\n";
  for (const auto& [uid, ports] : kept.refused) {
    out << "r " << uid;
    for (const std::uint16_t p : ports) out << " " << p;
    out << "\n";
  }
  for (const std::uint16_t q : kept.other_queues) out << "o " << q << "\n";
  return out.str();
}

kept_rules kept_from(const std::string& text) {
  kept_rules kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    char kind = 0;
    unsigned long a = 0, b = 0;
    words >> kind;
    if (kind == 'q' && words >> a >> b) kept.queues[static_cast<uid_t>(a)].insert(static_cast<std::uint16_t>(b));
    if (kind == 'o' && words >> a) kept.other_queues.insert(static_cast<std::uint16_t>(a));
    if (kind == 'r' && words >> a) {
      std::vector<std::uint16_t>& ports = kept.refused[static_cast<uid_t>(a)];
      while (words >> b) ports.push_back(static_cast<std::uint16_t>(b));
    }
  }
  return kept;
}

}  // namespace

void kept_listing::ask(const context& c) {
  if (call_) return;
  asked_at_ = clock::now();
  const auto kept = c.s.firewall.kept;
  const int number = c.s.rule_number;
  try {
    call_ = c.s.run_apart([kept, number] { return kept_text(kept(number)); });
  } catch (const std::exception& e) {
    c.log.write(std::string("the firewall rules kept from before cannot be read yet: ") + e.what());
  }
}

std::optional<kept_rules> kept_listing::collect(const context& c) {
  if (!call_ || !call_->ended()) return std::nullopt;
  const bool succeeded = call_->succeeded();
  const std::string answer = call_->answer();
  call_.reset();
  if (!succeeded) {
    // A check that failed is made again at the next scan, said once.
    if (!known_)
      c.log.write("the firewall rules kept from before cannot be read yet: " + answer +
                  " (asked again at the next scan; users who need a queue wait for it)");
    else if (answer != check_failure_said_)
      c.log.write("the firewall's refusals cannot be checked: " + answer + " (checked again at the next scan)");
    check_failure_said_ = known_ ? answer : std::string();
    return std::nullopt;
  }
  check_failure_said_.clear();
  first_ = !known_;
  known_ = true;
  kept_rules kept = kept_from(answer);
  other_queues_ = kept.other_queues;
  return kept;
}

}  // namespace redirbootstrap
