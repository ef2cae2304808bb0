#include "redisstore/client.h"
