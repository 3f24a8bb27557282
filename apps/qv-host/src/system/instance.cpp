/*
 * Holds the portable decisions behind the single-instance mutex. mutex_answer reduces a raw system
 * result to one of four answers, the two predicates split those answers between them, and
 * take_over loops on the first predicate using calls passed in by its caller.
 */
#include "system/instance.hpp"

#include "qv/winui/settings.hpp"

namespace qv::host {

bool elevation_allowed() {
    const auto stored = winui::settings_get("elevate");
    if (stored && *stored != "no" && *stored != "auto") {
        winui::settings_note_unusable("elevate", *stored, "no / auto", "按 auto 处理（启动时请求管理员权限）");
    }
    // An absent setting and an unusable value both compare unequal to "no", so both allow
    // elevation.
    return stored != "no";
}

MutexAnswer mutex_answer(bool got_handle, std::uint32_t last_error) {
    if (!got_handle) return last_error == error_access_denied ? MutexAnswer::AccessDenied : MutexAnswer::Failed;
    return last_error == error_already_exists ? MutexAnswer::Exists : MutexAnswer::Created;
}

bool owns_instance(MutexAnswer answer) { return answer == MutexAnswer::Created || answer == MutexAnswer::Failed; }

bool another_host_runs(MutexAnswer answer) {
    return answer == MutexAnswer::Exists || answer == MutexAnswer::AccessDenied;
}

bool take_over(const TakeOverCalls& calls) {
    if (owns_instance(calls.try_to_own())) return true;
    for (int round = 0; round < 300; ++round) {
        calls.wait_a_round();
        if (owns_instance(calls.try_to_own())) return true;
        // The try comes first, so a mutex freed during the wait causes no further close request.
        if (round % 5 == 0) calls.ask_to_close();
    }
    return false;
}

}  // namespace qv::host
