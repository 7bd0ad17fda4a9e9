#include "models/profiles/model_validation_issue.hpp"

namespace velmora::models {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ModelValidationIssueCode code)
{
    jv = json::enumValue(code);
}

ModelValidationIssueCode tag_invoke(const boost::json::value_to_tag<ModelValidationIssueCode>&,
                                    const boost::json::value& jv)
{
    return json::Decoder<ModelValidationIssueCode>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ModelValidationIssue& issue)
{
    boost::json::object object{{"code", json::enumValue(issue.code)}, {"message", issue.message}};
    json::putOptional(object, "stage", issue.stage);
    jv = std::move(object);
}

ModelValidationIssue tag_invoke(const boost::json::value_to_tag<ModelValidationIssue>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    ModelValidationIssue issue;
    issue.code = json::required<ModelValidationIssueCode>(object, "code");
    issue.stage = json::optional<ModelStage>(object, "stage");
    issue.message = json::required<std::string>(object, "message");
    return issue;
}

}  // namespace velmora::models
