// Removals that end users' protection: tried until they are done, each try
// given longer than the last.
#include <platformfirewall/firewall.h>

#include <iterator>

namespace platformfirewall {

namespace {

// The firewall's own limit is back however a removal ends.
class limit_kept {
 public:
  explicit limit_kept(firewall& fw) : fw_(fw), before_(fw.time_limit_ms()) {}
  ~limit_kept() { fw_.set_time_limit_ms(before_); }
  limit_kept(const limit_kept&) = delete;
  limit_kept& operator=(const limit_kept&) = delete;

 private:
  firewall& fw_;
  int before_;
};

void until_gone(firewall& fw, const std::function<void()>& removal, const retry_note& tried_again) {
  const limit_kept kept(fw);
  for (std::size_t i = 0;; ++i) {
    fw.set_time_limit_ms(kRemovalLimitsMs[i]);
    try {
      removal();
      return;
    } catch (const firewall_no_rights&) {
      throw;  // longer limits give no rights
    } catch (const firewall_error& e) {
      if (i + 1 == std::size(kRemovalLimitsMs)) throw;
      if (tried_again)
        tried_again(std::string(e.what()) + "; tried again, with " + std::to_string(kRemovalLimitsMs[i + 1] / 1000) +
                    " s for each step");
    }
  }
}

}  // namespace

void remove_all_until_gone(firewall& fw, const retry_note& tried_again) {
  until_gone(fw, [&] { fw.remove_all(); }, tried_again);
}

void remove_rules_of_until_gone(firewall& fw, std::uint16_t number, std::uint32_t uid,
                                const retry_note& tried_again) {
  until_gone(
      fw,
      [&] {
        fw.delete_rules_of(number, uid);
        if (!fw.list_rules_of(number, uid).empty())
          throw firewall_error("rules of user " + std::to_string(uid) + " are still there after their removal");
      },
      tried_again);
}

}  // namespace platformfirewall
