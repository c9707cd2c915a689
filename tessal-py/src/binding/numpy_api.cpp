#define TESSAL_DEFINES_NUMPY_API
#include "python.hpp"

namespace tessal::py {

bool load_numpy_api() {
    // import_array1 returns its argument from this function when the import fails.
    import_array1(false);
    return true;
}

}  // namespace tessal::py
