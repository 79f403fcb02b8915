// The product's root daemons (the redirector and its bootstrap) as Linux
// runs them: a systemd unit where systemd is the service manager, otherwise
// the processes themselves, stopped by name.
#pragma once

#include <desktoptools/system.h>
#include <platformlog/log.h>
#include <quorlix/build_config.h>

#include <string>
#include <vector>

namespace desktoptools {

class ProductService {
 public:
  virtual ~ProductService() = default;
  // Each answers whether it did what it says; failures are logged.
  virtual bool stop() = 0;
  virtual bool start() = 0;
  // Stops the daemons and keeps them from starting at boot (before the
  // installation is removed).
  virtual bool disable() = 0;
};

struct ServiceSettings {
  std::string unit = "quorlix.service";
  // Where systemctl may be: the first that exists is used, never PATH.
  std::vector<std::string> systemctlCandidates = {"/usr/bin/systemctl", "/bin/systemctl"};
  // Present only while systemd is the running service manager (sd_booted).
  std::string systemdRuntimeFolder = "/run/systemd/system";
  // The unit's file: while it is there, its enable links can be removed
  // even where systemd does not run.
  std::string unitFile = quorlix::build::systemd_unit_file;
  // Started by "start" where systemd does not run; it puts itself in the
  // background.
  std::string bootstrap = std::string(quorlix::build::install_folder) + "/quorlix-redir-bs";
};

class LinuxProductService : public ProductService {
 public:
  // Both services are borrowed.
  LinuxProductService(ServiceSettings settings, System& system, platformlog::Log& log);
  bool stop() override;
  bool start() override;
  bool disable() override;

 private:
  // The systemctl to use, or empty where systemd does not run.
  std::string systemctl() const;
  // The systemctl installed, whether or not systemd runs; empty when none is.
  std::string installedSystemctl() const;
  bool runSystemctl(const std::string& program, const std::vector<std::string>& arguments);
  // Sends `signal` to root's daemons and waits until they are gone (after
  // SIGTERM, those still there after a grace period are killed); false when
  // one could not be signalled or outlived its kill.
  bool stopByName(int signal);
  bool signalDaemons(int signal);
  // The names of root's daemons still running, comma-separated; empty when
  // none runs.
  std::string daemonsRunning();
  // Waits up to `seconds` for every daemon to end; `running` names those
  // left.
  bool awaitDaemonsGone(unsigned seconds, std::string& running);

  ServiceSettings settings_;
  System& system_;
  platformlog::Log& log_;
};

}  // namespace desktoptools
