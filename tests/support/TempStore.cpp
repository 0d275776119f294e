#include "TempStore.h"
