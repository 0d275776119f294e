#include "engine/clsSendMail.h"

void clsSendMail::Send() {}
