// old_kernel FEATURE[,FEATURE...] PROGRAM [ARG...]: runs PROGRAM as on a
// kernel without the features named, by a seccomp filter that PROGRAM
// inherits:
//   populate  madvise() refuses MADV_POPULATE_READ and MADV_POPULATE_WRITE
//             with EINVAL, as kernels before Linux 5.14 do;
//   landlock  Landlock's calls fail with ENOSYS, as on kernels before
//             Linux 5.13 or built without Landlock;
//   seccomp   a seccomp filter cannot be set (EINVAL), as on kernels
//             built without seccomp filters and under qemu-user;
//   no_new_privs  PR_SET_NO_NEW_PRIVS fails with EINVAL, as before
//             Linux 3.5.
#include <seccomp.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/landlock.h>
#include <linux/seccomp.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool refuse_populate(scmp_filter_ctx filter)
{
    return seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(madvise), 1,
                            SCMP_A2(SCMP_CMP_EQ, MADV_POPULATE_READ)) == 0 &&
           seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(madvise), 1,
                            SCMP_A2(SCMP_CMP_EQ, MADV_POPULATE_WRITE)) == 0;
}

bool refuse_landlock(scmp_filter_ctx filter)
{
    return seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0) == 0 &&
           seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_add_rule), 0) == 0 &&
           seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_restrict_self), 0) == 0;
}

bool refuse_seccomp(scmp_filter_ctx filter)
{
    return seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                            SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP)) == 0 &&
           seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(seccomp), 0) == 0;
}

bool refuse_no_new_privs(scmp_filter_ctx filter)
{
    return seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                            SCMP_A0(SCMP_CMP_EQ, PR_SET_NO_NEW_PRIVS)) == 0;
}

// The filter works: a page of our own cannot be populated.
bool populate_refused()
{
    auto const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* const probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto const refused = probe != MAP_FAILED && madvise(probe, page, MADV_POPULATE_WRITE) != 0 && errno == EINVAL;
    munmap(probe, page);
    return refused;
}

// The filter works: Landlock's version cannot be had.
bool landlock_refused()
{
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 0 &&
           errno == ENOSYS;
}

// The filter works: neither way of setting a filter is open.
bool seccomp_refused()
{
    auto const by_prctl = ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr) != 0 && errno == EINVAL;
    return by_prctl && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, nullptr) != 0 && errno == EINVAL;
}

// The filter works: no new privileges cannot be asked for.
bool no_new_privs_refused()
{
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 && errno == EINVAL;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: old_kernel populate|landlock|seccomp|no_new_privs[,...] PROGRAM [ARG...]\n");
        return 2;
    }
    auto* const filter = seccomp_init(SCMP_ACT_ALLOW);
    bool populate = false;
    bool landlock = false;
    bool seccomp = false;
    bool no_new_privs = false;
    std::string_view features = argv[1];
    auto ok = filter != nullptr;
    while (ok && !features.empty()) {
        auto const comma = features.find(',');
        auto const feature = features.substr(0, comma);
        features.remove_prefix(comma == std::string_view::npos ? features.size() : comma + 1);
        if (feature == "populate") {
            populate = true;
            ok = refuse_populate(filter);
        } else if (feature == "landlock") {
            landlock = true;
            ok = refuse_landlock(filter);
        } else if (feature == "seccomp") {
            seccomp = true;
            ok = refuse_seccomp(filter);
        } else if (feature == "no_new_privs") {
            no_new_privs = true;
            ok = refuse_no_new_privs(filter);
        } else {
            std::fprintf(stderr, "old_kernel: unknown feature %.*s\n", static_cast<int>(feature.size()), feature.data());
            return 2;
        }
    }
    if (!ok || seccomp_load(filter) != 0) {
        std::fprintf(stderr, "old_kernel: seccomp: %s\n", std::strerror(errno));
        return 2;
    }
    seccomp_release(filter);
    if ((populate && !populate_refused()) || (landlock && !landlock_refused()) ||
        (seccomp && !seccomp_refused()) || (no_new_privs && !no_new_privs_refused())) {
        std::fprintf(stderr, "old_kernel: the filter does not refuse what it should\n");
        return 2;
    }
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "old_kernel: %s: %s\n", argv[2], std::strerror(errno));
    return 2;
}
