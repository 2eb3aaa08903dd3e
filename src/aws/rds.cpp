// RDS requests and the reading of their XML answers.
#include "aws/rds.h"

#include "aws/xml.h"
#include "core/fmt.h"
#include "core/strconv.h"
#include "core/strings.h"

namespace ks::aws {
namespace {

// Fetches one page of RDS instances or clusters and turns the XML answer into plain records. Both
// public methods go through Describe, which sends the query, parses the body, checks the two outer
// elements and hands the result element to a lambda that fills the output. The lambda runs only
// once those checks pass, so a failure on the way returns an empty output with the error.
constexpr const char* kVersion = "2014-10-31";

// Text that does not parse gives 0, so a caller cannot tell it from a real 0.
int Int(const XmlElement& e, std::string_view name) {
  auto [v, err] = core::ParseInt(core::TrimSpace(e.ChildText(name)), 10, 32);
  return err ? 0 : static_cast<int>(v);
}

bool Bool(const XmlElement& e, std::string_view name) { return core::TrimSpace(e.ChildText(name)) == "true"; }

// The answer's <OPResult> element, or an error.
core::Result<const XmlElement*> Result(const XmlElement& doc, const std::string& operation) {
  // For DescribeDBInstances the root must be DescribeDBInstancesResponse with a direct child
  // DescribeDBInstancesResult. The returned pointer leads into doc, so doc has to outlive it.
  const XmlElement* r = doc.Child(operation + "Result");
  if (doc.Name != operation + "Response" || !r) {
    return {nullptr, core::Errorf("operation error RDS: %s, unexpected answer <%s>", operation, doc.Name)};
  }
  return {r, {}};
}

// Calls the operation and hands its result element to read.
template <class F>
core::Error Describe(const Client& c, const std::string& operation, const std::string& marker, F&& read) {
  QueryParams params;
  // An empty marker is left out of the request, which asks for the first page.
  if (!marker.empty()) params.emplace_back("Marker", marker);
  auto [body, err] = c.CallQuery(operation, kVersion, params);
  if (err) return err;
  auto [doc, xerr] = ParseXml(body);
  if (xerr) return core::Errorf("operation error RDS: %s, %s", operation, xerr);
  auto [result, rerr] = Result(doc, operation);
  if (rerr) return rerr;
  // read has to finish here: the element belongs to the local doc, so callers copy strings out of
  // it and keep no pointers.
  read(*result);
  return {};
}

}  // namespace

core::Result<DescribeDBInstancesOutput> RdsClient::DescribeDBInstances(const std::string& marker) const {
  DescribeDBInstancesOutput out;
  auto err = Describe(client_, "DescribeDBInstances", marker, [&](const XmlElement& r) {
    // Read before the list is looked for, so a page without a list still passes on its marker.
    out.Marker = r.ChildText("Marker");
    const XmlElement* list = r.Child("DBInstances");
    if (!list) return;
    for (const auto& e : list->Children) {
      if (e.Name != "DBInstance") continue;
      DBInstance d;
      d.DBInstanceIdentifier = e.ChildText("DBInstanceIdentifier");
      d.DBInstanceStatus = e.ChildText("DBInstanceStatus");
      d.Engine = e.ChildText("Engine");
      d.EngineVersion = e.ChildText("EngineVersion");
      d.MultiAZ = Bool(e, "MultiAZ");
      // An instance's Endpoint is an element with its own Address and Port, so Port is looked up
      // inside it and not in the instance.
      if (const XmlElement* ep = e.Child("Endpoint")) d.Endpoint = RdsEndpoint{ep->ChildText("Address"), Int(*ep, "Port")};
      d.DbInstancePort = Int(e, "DbInstancePort");
      d.DBClusterIdentifier = e.ChildText("DBClusterIdentifier");
      out.DBInstances.push_back(std::move(d));
    }
  });
  if (err) return {{}, err};
  return {out, {}};
}

core::Result<DescribeDBClustersOutput> RdsClient::DescribeDBClusters(const std::string& marker) const {
  DescribeDBClustersOutput out;
  auto err = Describe(client_, "DescribeDBClusters", marker, [&](const XmlElement& r) {
    out.Marker = r.ChildText("Marker");
    const XmlElement* list = r.Child("DBClusters");
    if (!list) return;
    for (const auto& e : list->Children) {
      if (e.Name != "DBCluster") continue;
      DBCluster d;
      d.DBClusterIdentifier = e.ChildText("DBClusterIdentifier");
      d.Status = e.ChildText("Status");
      d.Engine = e.ChildText("Engine");
      d.EngineVersion = e.ChildText("EngineVersion");
      d.MultiAZ = Bool(e, "MultiAZ");
      // Unlike an instance's, a cluster's endpoint is plain text, and its port is a sibling
      // element.
      d.Endpoint = e.ChildText("Endpoint");
      d.Port = Int(e, "Port");
      out.DBClusters.push_back(std::move(d));
    }
  });
  if (err) return {{}, err};
  return {out, {}};
}

}  // namespace ks::aws
