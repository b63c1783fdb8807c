#pragma once

// Method results are Boost futures. Continuations run on the inline executor, that is on
// the thread that makes the future ready (for a ready future: at once, inside then()).

#ifndef BOOST_THREAD_VERSION
#define BOOST_THREAD_VERSION 4
#endif
#ifndef BOOST_THREAD_PROVIDES_EXECUTORS
#define BOOST_THREAD_PROVIDES_EXECUTORS
#endif

#include <boost/thread/executors/inline_executor.hpp>
#include <boost/thread/future.hpp>

namespace ombrix {

template <class T>
using Future = boost::future<T>;

using inline_executor = boost::executors::inline_executor;

// The one inline executor that method continuations run on.
inline_executor& the_inline_executor();

}  // namespace ombrix
