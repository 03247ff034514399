/*
 * Parses XML into a property tree only after checking its size and nesting. A linear scan that
 * builds nothing estimates the element depth, and the parser runs only if the result is within the
 * limit. The scan steps over comments, CDATA, processing instructions and declarations, so markup
 * inside them does not count. A failed check or a parse error leaves the tree empty and a message
 * in the error string.
 */
#include "util/xml_us/BoundedXml.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>

namespace veyra::util::xml {

namespace {

bool At(std::string_view text, std::size_t position, std::string_view what) {
    return text.compare(position, what.size(), what) == 0;
}

// The position just past `end`, searched from `from`; the text's size when it never comes.
std::size_t Past(std::string_view text, std::size_t from, std::string_view end) {
    const std::size_t found = text.find(end, from);
    return found == std::string_view::npos ? text.size() : found + end.size();
}

}  // namespace

std::size_t ElementDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        // This test and the CDATA one must come before the plain "<!" test, which would match
        // both.
        if (At(text, i, "<!--")) {
            // Searching from i + 4 keeps the opening dashes from serving as part of the closing
            // "-->".
            i = Past(text, i + 4, "-->");
        } else if (At(text, i, "<![CDATA[")) {
            i = Past(text, i + 9, "]]>");
        } else if (At(text, i, "<?")) {
            i = Past(text, i + 2, "?>");
        } else if (At(text, i, "<!")) {
            // A declaration; a document type may hold an internal subset in brackets.
            std::size_t k = i + 2;
            long brackets = 0;
            for (; k < n; ++k) {
                if (text[k] == '[') {
                    ++brackets;
                } else if (text[k] == ']') {
                    // In "<!DOCTYPE a [<!ELEMENT b ANY>]>" the first ">" lies inside the brackets
                    // and does not end the declaration.
                    --brackets;
                } else if (text[k] == '>' && brackets <= 0) {
                    break;
                }
            }
            i = k + 1;
        } else if (At(text, i, "</")) {
            // Depth is unsigned, so a stray end tag at level 0 must not decrease it.
            if (depth > 0) --depth;
            i = Past(text, i + 2, ">");
        } else {
            // An element's start tag: every "<" that opens one counts, so that the count is never
            // below the depth a parser reaches.
            ++depth;
            if (depth > deepest) deepest = depth;
            // Stops early, so a result of limit + 1 means "too deep" and not the real depth.
            if (deepest > limit) return limit + 1;
            std::size_t k = i + 1;
            char quote = 0;
            for (; k < n; ++k) {
                const char c = text[k];
                // Inside a quoted attribute value a ">" does not end the tag, nor does the other
                // kind of quote end the value.
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // The start tag has already raised the depth, so this cannot go below zero.
            // "<a><b/><c></c></a>" runs 1, 2, 1, 2, 1, 0 and yields 2.
            if (k < n && text[k - 1] == '/') --depth;  // an empty-element tag
            i = k + 1;
        }
    }
    return deepest;
}

bool ReadBoundedXml(std::string_view text, boost::property_tree::ptree& tree, std::string& error, std::size_t maxBytes,
                    std::size_t maxDepth) {
    tree.clear();
    const std::size_t nul = text.find('\0');
    // The size and depth limits apply to the part before the first NUL, which is also all that the
    // parser receives.
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    if (text.size() > maxBytes) {
        error = "document of " + std::to_string(text.size()) + " bytes is larger than " + std::to_string(maxBytes);
        return false;
    }
    // Must run before parsing, because a parser that recurses per element would already have used
    // the stack.
    if (ElementDepth(text, maxDepth) > maxDepth) {
        error = "document is nested deeper than " + std::to_string(maxDepth) + " elements";
        return false;
    }
    try {
        std::istringstream stream{std::string(text)};
        boost::property_tree::read_xml(stream, tree);
    } catch (const boost::property_tree::xml_parser_error& e) {
        tree.clear();
        error = e.what();
        return false;
    }
    return true;
}

}  // namespace veyra::util::xml
