/*
 * Percent-encodes text through Boost.URL, keeping unreserved characters.
 */
#include "control/percent_encode.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace qelt_core::control {

std::string percent_encode(std::string_view text) {
    boost::urls::encoding_opts options;
    options.lower_case = false;
    // A blank must become "%20": in a path, "+" is a literal plus.
    options.space_as_plus = false;
    return boost::urls::encode(text, boost::urls::unreserved_chars, options);
}

}  // namespace qelt_core::control
