#include "netutil/HostUtils.h"
