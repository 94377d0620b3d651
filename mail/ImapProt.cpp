#include "mail/ImapProt.h"

namespace tarvo {
// Skeleton: the definitions follow in the next commits.
} // namespace tarvo
