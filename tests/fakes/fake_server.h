#pragma once
// placeholder until the loopback stand-ins land
