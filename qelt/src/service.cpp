#include "service.hpp"

#include "lifecycle/names.hpp"
#include "lifecycle/user_service.hpp"

namespace quorvane {

namespace lifecycle = qelt_core::lifecycle;

qelt_core::Status run_service(const std::filesystem::path& root, ServiceAction action) {
    const std::string unit(lifecycle::kUnitName);
    switch (action) {
        case ServiceAction::Install:
            return lifecycle::install_user_service(root, /*headless=*/false);
        case ServiceAction::Uninstall:
            return lifecycle::uninstall_user_service();
        case ServiceAction::Start:
            return lifecycle::run_systemctl_user({"start", unit});
        case ServiceAction::Stop:
            return lifecycle::run_systemctl_user({"stop", unit});
    }
    return {};
}

}  // namespace quorvane
