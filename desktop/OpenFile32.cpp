#include "desktop/OpenFile32.h"
