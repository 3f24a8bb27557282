/*
 * Keeps one context for the whole process behind an atomic pointer. The installer builds it under
 * a mutex and publishes the pointer last, so readers need no lock: they see null or a finished
 * object.
 */
#include "tray/tray_context.hpp"

#include <atomic>
#include <mutex>

#include "qv/auth/cred.hpp"
#include "tray/connection_log.hpp"

namespace qv::host {

namespace {

std::atomic<const TrayContext*> installed{nullptr};
std::mutex install_mutex;

}  // namespace

const TrayContext& install_tray_context(TrayStart start) {
    std::lock_guard lock(install_mutex);
    if (const TrayContext* existing = installed.load()) return *existing;
    // Lives for the process, as the threads that read it do.
    auto* context = new TrayContext{std::move(start), connection_log_path_for(auth::default_auth_path())};
    set_connection_log_path(context->log_path);
    installed.store(context);
    return *context;
}

const TrayContext* tray_context() { return installed.load(); }

}  // namespace qv::host
