#include "mail/ImapParse.h"

namespace tarvo {
// Skeleton: the definitions follow in the next commits.
} // namespace tarvo
