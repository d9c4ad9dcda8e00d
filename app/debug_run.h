#pragma once
// The raw image debug run (-debug).

#include "app/request.h"

// Fetches one raw image and writes it to its partition. 0, -1, or the flash
// writer's result.
int UpdateRawImage(const UpdateRequest& req);
