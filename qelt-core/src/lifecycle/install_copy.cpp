/*
 * Installs the executable and then hands over to the user service. The order matters: the folders
 * must exist before the copy, and the service step is reached only once the copy is in place.
 */
#include "lifecycle/install_copy.hpp"

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "lifecycle/executable_copy.hpp"
#include "lifecycle/names.hpp"
#include "lifecycle/user_service.hpp"

namespace qelt_core::lifecycle {
namespace fs = std::filesystem;
namespace {

bool is_busy(const CoreError& error) {
    return error.kind() == ErrorKind::Io && error.io_error().code == std::errc::text_file_busy;
}

}  // namespace

Status install_binary(const fs::path& source, const fs::path& data_root, bool headless, InstallCopyTimings timings) {
    if (auto made = ensure_store_dirs(data_root); !made) return made;
    const fs::path destination = binary_path_in(data_root);
    for (int attempt = 0;; ++attempt) {
        auto copied = install_executable_copy(source, data_root);
        if (copied) break;
        // The attempt count includes the first one: the default 21 tries make 20 pauses of 500 ms,
        // about ten seconds of waiting. The copy is tried once even when tries is zero.
        if (!is_busy(copied.error()) || attempt + 1 >= timings.tries)
            return fail(CoreError::message(
                fmt::format("could not replace {} ({}); is {} still running? Quit it and try again", destination.string(),
                            copied.error().io_error().text(), kProductName)));
        log::debug(kFirstRunTarget, "install copy retry", {log::field("error", copied.error().io_error().text())});
        std::this_thread::sleep_for(timings.pause);
    }
    return install_user_service(data_root, headless);
}

}  // namespace qelt_core::lifecycle
