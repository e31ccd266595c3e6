/*
 * Provides two error categories. One names resolver codes through hstrerror, and one names the
 * library's own LibraryError codes. Each category is built on first use and never deleted.
 */
#include "vantrel/exception.h"

#include <netdb.h>

#include <string>

namespace Vantrel {

namespace {

class ResolverCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "vantrel.resolver"; }
    std::string message(int code) const override { return hstrerror(code); }
};

class LibraryCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "vantrel"; }
    std::string message(int code) const override {
        switch (static_cast<LibraryError>(code)) {
            case LibraryError::NO_IP:
                return "No IP-Address";
            case LibraryError::OFF_RANGE:
                return "Index out of Range";
        }
        // Codes outside the enum's cases fall through the switch: code 7 gives "Unknown error 7".
        return "Unknown error " + std::to_string(code);
    }
};

// Never destroyed: threads that outlive main may still build exceptions.
template <typename Category>
const std::error_category& immortal() noexcept {
    // Initialised once even when several threads call at the same time, as C++ guarantees for
    // function-local statics.
    static const Category* const category = new Category;
    return *category;
}

}  // namespace

const std::error_category& resolverCategory() noexcept { return immortal<ResolverCategory>(); }

const std::error_category& libraryCategory() noexcept { return immortal<LibraryCategory>(); }

}  // namespace Vantrel
