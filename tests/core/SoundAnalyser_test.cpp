#include "core/SoundAnalyser.h"

#include <gtest/gtest.h>

TEST(CSoundAnalyser, Placeholder) {}
