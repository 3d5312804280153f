#pragma once

// The engine: reads and writes every supported type from its declaration (declare.hpp). The
// shared declarations, the reader and the writer each have their own header.

#include "json/codec_decl.hpp"
#include "json/codec_read.hpp"
#include "json/codec_write.hpp"
