/*
 * Builds the small XML document that names the user a tunnel belongs to. The name is either the
 * record's own, optionally prefixed with the machine's workgroup, or an assigned one used as
 * given. Both routes end in the same builder, which logs its failures instead of reporting them,
 * so a caller sees a failure only as an unchanged document. The overloads that take a reader let
 * the workgroup come from another source than the system call.
 */
#include "util/userinfo_us/UserSignedOn.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <exception>
#include <sstream>

#include "logging/TraceLog.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::util {

namespace {

// Builds the document for `name` into `document`; on failure logs and leaves `document` alone.
void BuildUserSignedOnDocument(const std::string& name, std::string& document) {
    VEYRA_TRACE(logging::eLogInfo, "Establishing tunnel for user %s", name.c_str());
    boost::property_tree::ptree tree;
    try {
        // The separator splits only the path, giving a user-name element inside UserSignedOn; dots
        // in the name itself are plain data.
        tree.put(boost::property_tree::ptree::path_type("UserSignedOn.user-name", '.'), name);
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogError, "ptree put threw exception: %s", e.what());
        return;
    }
    try {
        std::ostringstream stream;
        boost::property_tree::write_xml(stream, tree,
                                        boost::property_tree::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
        // Assigned only after writing has succeeded, so an exception keeps the caller's earlier
        // text.
        document = stream.str();
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogError, "Exception thrown while creating the XML for user signed on: %s", e.what());
    }
}

}  // namespace

std::string GetDomainQualifiedUserName(const UserInfo& user, int nameForm) {
    return GetDomainQualifiedUserName(user, nameForm, &GetMachineDomain_osx);
}

std::string GetDomainQualifiedUserName(const UserInfo& user, int nameForm, const MachineDomainReader& readDomain) {
    // An empty reader is skipped, because calling an empty std::function throws.
    if (nameForm == kNameFormWorkgroupQualified && readDomain) {
        std::string workgroup;
        // Workgroup "WORKGROUP" and name "ann" give "WORKGROUP\ann"; an unreadable or empty
        // workgroup falls through to plain "ann".
        if (readDomain(workgroup) && !workgroup.empty()) return workgroup + "\\" + user.GetName();
    }
    return user.GetName();
}

void GetUserSignedOnXML(const UserInfo& user, std::string& document, int nameForm) {
    GetUserSignedOnXML(user, document, nameForm, &GetMachineDomain_osx);
}

void GetUserSignedOnXML(const UserInfo& user, std::string& document, int nameForm,
                        const MachineDomainReader& readDomain) {
    BuildUserSignedOnDocument(GetDomainQualifiedUserName(user, nameForm, readDomain), document);
}

void GetUsoXMLForAssignedUser(std::string& document, const std::string& assignedName) {
    BuildUserSignedOnDocument(assignedName, document);
}

}  // namespace veyra::util
