#pragma once
// The factories that open the storage and the queue from their URLs.
#include "connector/storage.h"
