// The wire vocabulary: read-only tables, all of them constant data.
#include "corvantasql/wire/vocab.h"

#include <array>
#include <iterator>

namespace corvantasql {

namespace {

// The one word for a number without a name, shared by nameOf and kUnknownDataType, so log lines
// read alike whichever lookup missed. It views a literal, so a copy of it handed to a caller never
// dangles.
constexpr std::string_view kUnknown = "unknown";

// Indexed by the message kind, which MessageTitle reads from the third byte of a message. The
// position is the meaning: a line added or dropped in the middle renames every later kind. Entry 0
// is empty so that kind 0 comes out as "unknown". Test, ElicitStartResp and MessageReceived have
// no constant in vocab.h, so the name checks further down don't cover them.
constexpr std::string_view kMessageKind[16] = {
    "",  // 0
    "Assign",  // 1
    "Reassign",  // 2
    "Connect",  // 3
    "Reconnect",  // 4
    "Start",  // 5
    "Continue",  // 6
    "Abort",  // 7
    "Logoff",  // 8
    "Test",  // 9
    "Config",  // 10
    "AuthMethods",  // 11
    "SSO",  // 12
    "Elicit",  // 13
    "ElicitStartResp",  // 14
    "MessageReceived",  // 15
};

// Indexed by the low seven bits of a message's second byte. Class 0 is left empty and so reads as
// "unknown", as does anything from 3 up.
constexpr std::string_view kMessageClass[3] = {"", "Request", "Response"};

// Indexed by the cooked flavor (bit 0x8000 cleared).
constexpr std::string_view kFlavor[216] = {
    "",  // 0
    "PCLREQUEST",  // 1
    "PCLRUNSTARTUP",  // 2
    "PCLDATA",  // 3
    "PCLRESP",  // 4
    "PCLKEEPRESP",  // 5
    "PCLABORT",  // 6
    "PCLCANCEL",  // 7
    "PCLSUCCESS",  // 8
    "PCLFAILURE",  // 9
    "PCLRECORD",  // 10
    "PCLENDSTATEMENT",  // 11
    "PCLENDREQUEST",  // 12
    "PCLFMREQ",  // 13
    "PCLFMRUNSTARTUP",  // 14
    "PCLVALUE",  // 15
    "PCLNULLVALUE",  // 16
    "PCLOK",  // 17
    "PCLFIELD",  // 18
    "PCLNULLFIELD",  // 19
    "PCLTITLESTART",  // 20
    "PCLTITLEEND",  // 21
    "PCLFORMATSTART",  // 22
    "PCLFORMATEND",  // 23
    "PCLSIZESTART",  // 24
    "PCLSIZEEND",  // 25
    "PCLSIZE",  // 26
    "PCLRECSTART",  // 27
    "PCLRECEND",  // 28
    "PCLPROMPT",  // 29
    "PCLENDPROMPT",  // 30
    "PCLREWIND",  // 31
    "PCLNOP",  // 32
    "PCLWITH",  // 33
    "PCLPOSITION",  // 34
    "PCLENDWITH",  // 35
    "PCLLOGON",  // 36
    "PCLLOGOFF",  // 37
    "PCLRUN",  // 38
    "PCLRUNRESP",  // 39
    "PCLUCABORT",  // 40
    "PCLHOSTSTART",  // 41
    "PCLCONFIG",  // 42
    "PCLCONFIGRESP",  // 43
    "PCLSTATUS",  // 44
    "PCLIFPSWITCH",  // 45
    "PCLPOSSTART",  // 46
    "PCLPOSEND",  // 47
    "PCLBULKRESP",  // 48
    "PCLERROR",  // 49
    "PCLDATE",  // 50
    "PCLROW",  // 51
    "PCLHUTCREDBS",  // 52
    "PCLHUTDBLK",  // 53
    "PCLHUTDELTBL",  // 54
    "PCLHUTINSROW",  // 55
    "PCLHUTRBLK",  // 56
    "PCLHUTSNDBLK",  // 57
    "PCLENDACCLOG",  // 58
    "PCLHUTRELSYKLK",  // 59
    "PCLHUTNOP",  // 60
    "PCLHUTBLD",  // 61
    "PCLHUTBLDRSP",  // 62
    "PCLHUTGETDDT",  // 63
    "PCLHUTGETDDTRSP",  // 64
    "PCLHUTIDx",  // 65
    "PCLHUTIDxRsp",  // 66
    "PCLFIELDSTATUS",  // 67
    "PCLINDICDATA",  // 68
    "PCLINDICREQ",  // 69
    "PCLINDSTATREQ",  // 70
    "PCLDATAINFO",  // 71
    "PCLIVRUNSTARTUP",  // 72
    "PCLHUTRECVY",  // 73
    "PCLHUTRECVYRSP",  // 74
    "PCLHUTAEN",  // 75
    "PCLHUTAENRSP",  // 76
    "PCLHUTEVT",  // 77
    "PCLHUTUEV",  // 78
    "PCLHUTMED",  // 79
    "PCLCLEANUP",  // 80
    "PCLHUTSTBL",  // 81
    "PCLHUTSTBLRSP",  // 82
    "PCLHUTBKDN",  // 83
    "PCLHUTBKDNRSP",  // 84
    "PCLOPTIONS",  // 85
    "PCLPREPINFO",  // 86
    "PCLIMPLOGON",  // 87
    "PCLCONNECT",  // 88
    "PCLLSN",  // 89
    "PCLHUTCKDMPDONE",  // 90
    "",  // 91
    "",  // 92
    "",  // 93
    "",  // 94
    "",  // 95
    "",  // 96
    "",  // 97
    "",  // 98
    "",  // 99
    "PCLASSIGN",  // 100
    "PCLASSIGNRSP",  // 101
    "PCLMATCHTAG",  // 102
    "PCLERECDATA",  // 103
    "PCLEINDDATA",  // 104
    "PCLERRORCNT",  // 105
    "PCLSESSINFO",  // 106
    "PCLSESSINFORESP",  // 107
    "PCLHUTM3FBPROC",  // 108
    "PCLHUTP90FBPROC",  // 109
    "PCLHUTM3FBSTID",  // 110
    "PCLHUTP90FBSTID",  // 111
    "PCLHUTM3CLUSTER",  // 112
    "PCLHUTP90CLUSTER",  // 113
    "PCLSESSOPT",  // 114
    "PCLVOTEREQUEST",  // 115
    "PCLVOTETERM",  // 116
    "PCLCMMT2PC",  // 117
    "PCLABRT2PC",  // 118
    "PCLFORGET",  // 119
    "PCLCURSORHOST",  // 120
    "PCLCURSORSYK",  // 121
    "PCLFLAGGER",  // 122
    "",  // 123
    "",  // 124
    "PCLPREPINFOX",  // 125
    "PCLSESSINFOX",  // 126
    "PCLSESSINFORESPX",  // 127
    "PCLMULTIVKM",  // 128
    "PCLSPOPTIONS",  // 129
    "PCLSSOAUTHREQ",  // 130
    "PCLSSOAUTHRESP",  // 131
    "PCLSSOREQ",  // 132
    "PCLSSODOMAIN",  // 133
    "PCLSSORESP",  // 134
    "PCLSSOAUTHINFO",  // 135
    "PCLUSERNAMEREQ",  // 136
    "PCLUSERNAMERESP",  // 137
    "PCLXSESSINFOREQ",  // 138
    "PCLXSESSINFORESP",  // 139
    "PCLMULTIPARTDATA",  // 140
    "PCLENDMULTIPARTDATA",  // 141
    "PCLMULTIPARTINDICDATA",  // 142
    "PCLENDMULTIPARTINDICDATA",  // 143
    "PCLMULTIPARTRECORD",  // 144
    "PCLENDMULTIPARTRECORD",  // 145
    "PCLDATAINFOX",  // 146
    "PCLMUTIPARTRUNSTARTUP",  // 147
    "PCLMULTIPARTREQ",  // 148
    "PCLELICITDATAMAILBOX",  // 149
    "PCLELICITDATA",  // 150
    "PCLELICITFILE",  // 151
    "PCLELICITDATARECEIVED",  // 152
    "PCLBIGRESP",  // 153
    "PCLBIGKEEPRESP",  // 154
    "PCLHUTLOB",  // 155
    "PCLHUTLOBRSP",  // 156
    "PCLSETPOSITION",  // 157
    "PCLROWPOSITION",  // 158
    "PCLOFFSETPOSITION",  // 159
    "PCLEXTLOGON",  // 160
    "PCLDIRROLE",  // 161
    "PCLDIRPROFILE",  // 162
    "PCLAUTHINFO",  // 163
    "PCLERRORINFO",  // 164
    "PCLGTWCONFIG",  // 165
    "PCLCLIENTCONFIG",  // 166
    "PCLAUTHMECH",  // 167
    "PCLINTSP",  // 168
    "PCLSTATEMENTINFO",  // 169
    "PCLSTATEMENTINFOEND",  // 170
    "PCLRESULTSUMMARY",  // 171
    "PCLRESULTSET",  // 172
    "PCLWALFLUSH",  // 173
    "PCLWAITFLUSH",  // 174
    "PCLRESULTSETCURPOS",  // 175
    "PCLELICTDATABYNAME",  // 176
    "PCLWALFLUSH_RRR_LAST",  // 177
    "PCLWALFLUSH_RRR",  // 178
    "PCLRESULTSETSELECTION",  // 179
    "PCLLOGONFAILRSN",  // 180
    "",  // 181
    "",  // 182
    "",  // 183
    "",  // 184
    "",  // 185
    "PCLAUTHINFOEON",  // 186
    "",  // 187
    "",  // 188
    "PCLCLIENTATTRIBUTES",  // 189
    "PCLFETCHROWCOUNT",  // 190
    "PCLDATAINFOSP",  // 191
    "PCLSTMTERROR",  // 192
    "PCLHOSTSUPPORT",  // 193
    "PCLSESSIONSTATUS",  // 194
    "PCLSESSIONSTATUSRESP",  // 195
    "PCLCONTINUECONTEXT",  // 196
    "PCLCONTROLDATASTART",  // 197
    "PCLCONTROLDATAEND",  // 198
    "PCLCORRELATIONTAG",  // 199
    "PCLRECOVERABLEPROTOCOL",  // 200
    "PCLREDRIVE",  // 201
    "PCLACKREQUESTED",  // 202
    "PCLOVERRIDEDBGENVALUES",  // 203
    "PCLREDRIVESUPPORTED",  // 204
    "PCLSTMTSTATUS",  // 205
    "PCLSECURITYPOLICY",  // 206
    "PCLPROXYSECURITYPOLICY",  // 207
    "PCLSECURITYUSED",  // 208
    "PCLMESSAGEAUDITINFO",  // 209
    "PCLGTWHOSTGROUP",  // 210
    "PCLPROXYCONFIG",  // 211
    "PCLSECUREATTRIBUTE",  // 212
    "PCLCONTROLDATASUPPORTEDBYDBS",  // 213
    "PCLRECOVERABLENPSUPPORTED",  // 214
    "PCLINLINELOBRESPONSE",  // 215
};

// Indexed by the activity type of Success and StatementStatus parcels.
// Entry 234 keeps its trailing blank: the names are printed exactly as they
// have always been.
constexpr std::string_view kActivity[251] = {
    "",  // 0
    "Select",  // 1
    "Insert",  // 2
    "Update",  // 3
    "Update...Retrieving",  // 4
    "Delete",  // 5
    "Create Table",  // 6
    "Modify Table",  // 7
    "Create View",  // 8
    "Create Macro",  // 9
    "Drop Table",  // 10
    "Drop View",  // 11
    "Drop Macro",  // 12
    "Drop Index",  // 13
    "Rename Table",  // 14
    "Rename View",  // 15
    "Rename Macro",  // 16
    "Create Index",  // 17
    "Create Database",  // 18
    "Create User",  // 19
    "Grant",  // 20
    "Revoke",  // 21
    "Give",  // 22
    "Drop Database",  // 23
    "Modify Database",  // 24
    "Database",  // 25
    "BT",  // 26
    "ET",  // 27
    "Abort",  // 28
    "Null",  // 29
    "Execute",  // 30
    "Comment Set",  // 31
    "Comment Returning",  // 32
    "Echo",  // 33
    "Replace View",  // 34
    "Replace Macro",  // 35
    "Checkpoint",  // 36
    "Delete Journal",  // 37
    "RollBack",  // 38
    "Release Lock",  // 39
    "HUT Config",  // 40
    "Verify Checkpoint",  // 41
    "Dump Journal",  // 42
    "Dump",  // 43
    "Restore",  // 44
    "RollForward",  // 45
    "Delete Database",  // 46
    "Clear Dump",  // 47
    "Save Dump",  // 48
    "Show",  // 49
    "Help",  // 50
    "Begin Loading",  // 51
    "Checkpoint Loading",  // 52
    "End Loading",  // 53
    "Lin",  // 54
    "Grant Logon",  // 55
    "Revoke Logon",  // 56
    "Begin Acc Log",  // 57
    "End Acc Log",  // 58
    "Collect Statistics",  // 59
    "Drop Statistics",  // 60
    "Set Session/Set Time Zone",  // 61
    "Begin Mergefeed",  // 62
    "Mergefeed",  // 63
    "Exec Mergefeed",  // 64
    "End Mergefeed",  // 65
    "Release Mergefeed",  // 66
    "Mergefeed Delete",  // 67
    "Mergefeed Insert",  // 68
    "Mergefeed Update",  // 69
    "Begin Delete Mergefeed",  // 70
    "Data Status",  // 71
    "",  // 72
    "",  // 73
    "Begin Bulkdrain",  // 74
    "End Bulkdrain",  // 75
    "2PC Vote Request",  // 76
    "2PC Vote and Terminate Request",  // 77
    "2PC Commit",  // 78
    "2PC Abort",  // 79
    "2PC Forget",  // 80
    "",  // 81
    "",  // 82
    "Set Session Rate",  // 83
    "Monitor Session",  // 84
    "Identify",  // 85
    "Abort Session",  // 86
    "Set Resource Rate",  // 87
    "",  // 88
    "",  // 89
    "Commit Work",  // 90
    "Monitor Virtual Config",  // 91
    "Monitor Physical Config",  // 92
    "Monitor Virtual Summary",  // 93
    "Monitor Physical Summary",  // 94
    "Monitor Virtual Resource",  // 95
    "Monitor Physical Resource",  // 96
    "Create Trigger",  // 97
    "Drop Trigger",  // 98
    "Rename Trigger",  // 99
    "Replace Trigger",  // 100
    "Alter Trigger",  // 101
    "",  // 102
    "Drop Procedure",  // 103
    "Create Procedure",  // 104
    "Call",  // 105
    "Rename Procedure",  // 106
    "Replace Procedure",  // 107
    "",  // 108
    "Locking Logger",  // 109
    "Monitor SQL",  // 110
    "Monitor Version",  // 111
    "Begin Ravet",  // 112
    "End Ravet",  // 113
    "Create Role",  // 114
    "Drop Role",  // 115
    "Grant Role",  // 116
    "Revoke Role",  // 117
    "Create Profile",  // 118
    "Modify Profile",  // 119
    "Drop Profile",  // 120
    "Set Role",  // 121
    "Create Function",  // 122
    "Replace Function",  // 123
    "Drop Function",  // 124
    "Alter Function",  // 125
    "Rename Function",  // 126
    "Merge Mixed",  // 127
    "Merge Update",  // 128
    "Merge Insert",  // 129
    "Alter Procedure",  // 130
    "QXWM Enable",  // 131
    "QXWM Statistics",  // 132
    "QXWM PerfGroups",  // 133
    "Create Type",  // 134
    "Drop Type",  // 135
    "Alter Type",  // 136
    "Replace Type",  // 137
    "Create Method",  // 138
    "Alter Method",  // 139
    "Replace Method",  // 140
    "Create Cast",  // 141
    "Replace Cast",  // 142
    "Drop Cast",  // 143
    "Create Ordering",  // 144
    "Replace Ordering",  // 145
    "Drop Ordering",  // 146
    "Create Transform",  // 147
    "Replace Transform",  // 148
    "Drop Transform",  // 149
    "Create Authorization",  // 150
    "Drop Authorization",  // 151
    "Create Replication Group",  // 152
    "Alter Replication Group",  // 153
    "Drop Replication Group",  // 154
    "QXWM Delay Request Change",  // 155
    "QXWM Summary",  // 156
    "QXWM Dyn Rules",  // 157
    "QXWM Dyn Obj",  // 158
    "QXWM WD Assignment",  // 159
    "QXWM Dyn Build",  // 160
    "QXWM List WD",  // 161
    "Set Session Characteristics As Transaction Isolation Level",  // 162
    "Initiate Index Analysis",  // 163
    "Replace Authorization",  // 164
    "Set Query_Band",  // 165
    "Logging Online Archive On",  // 166
    "Logging Online Archive Off",  // 167
    "Monitor QueryBand",  // 168
    "Create Correlation",  // 169
    "Replace Correlation",  // 170
    "Drop Correlation",  // 171
    "Alter Correlation",  // 172
    "User Event Control",  // 173
    "Event Status",  // 174
    "Monitor AWT Resource",  // 175
    "SP Dynamic Result Set",  // 176
    "Create Replication Rule Set",  // 177
    "Replace Replication Rule Set",  // 178
    "Drop Replication Rule Set",  // 179
    "Create Operator",  // 180
    "Replace Operator",  // 181
    "Rename Operator",  // 182
    "Drop Operator",  // 183
    "Grant Connect Through",  // 184
    "Revoke Connect Through",  // 185
    "Create GLOP Set",  // 186
    "Drop GLOP Set",  // 187
    "Create Security Constraint",  // 188
    "Alter Security Constraint",  // 189
    "Drop Security Constraint",  // 190
    "Create Index Type",  // 191
    "Drop Index Type",  // 192
    "Replace Index Type",  // 193
    "Alter Index",  // 194
    "Check Workload For",  // 195
    "Bulkdrain No Spooling",  // 196
    "Check Workload End",  // 197
    "Flush Ravet Cache",  // 198
    "QXWM Exceptions",  // 199
    "QXWM Test",  // 200
    "Monitor QXWM Resource",  // 201
    "Monitor WD Resource",  // 202
    "",  // 203
    "Set Session Calendar",  // 204
    "Monitor Request",  // 205
    "Merge Delete",  // 206
    "Begin Query Capture",  // 207
    "End Query Capture",  // 208
    "Show In XML",  // 209
    "",  // 210
    "",  // 211
    "",  // 212
    "Set Session Characteristics VeryHot",  // 213
    "Meridor SQL Statement",  // 214
    "Set Session SearchUIFDBPath",  // 215
    "Create Zone",  // 216
    "Alter Zone",  // 217
    "Drop Zone",  // 218
    "Create Foreign Server",  // 219
    "Alter Foreign Server",  // 220
    "Drop Foreign Server",  // 221
    "Begin Isolated Load",  // 222
    "Checkpoint Isolated Load",  // 223
    "End Isolated Load",  // 224
    "Set Session For Load",  // 225
    "Grant Zone",  // 226
    "Revoke Zone",  // 227
    "ForTavilon",  // 228
    "Set Session JSON Ignore",  // 229
    "Initiate Check",  // 230
    "Create Map",  // 231
    "Set Session Character Set Unicode Pass Through",  // 232
    "Drop Map",  // 233
    "Grant Map ",  // 234
    "Revoke Map",  // 235
    "Set Session Dot Notation",  // 236
    "Create Dataset Schema",  // 237
    "Drop Dataset Schema",  // 238
    "Set Session Debug",  // 239
    "Set Foreign Server",  // 240
    "Set Transform Group",  // 241
    "Create Function Mapping",  // 242
    "Replace Function Mapping",  // 243
    "Drop Function Mapping",  // 244
    "Incremental Restore Allow Write",  // 245
    "Execute Function Into",  // 246
    "Set Session UDFSearchPath",  // 247
    "Select Out Table",  // 248
    "Insert Select Out Table",  // 249
    "Execute Function",  // 250
};

// Activity types whose statements answer with a messages result set.
constexpr uint16_t kMessagesResultSetTypes[] = {
    6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 23, 24, 34, 35, 46, 97, 98, 99, 100,
    101, 103, 104, 106, 107, 114, 115, 118, 119, 120, 122, 123, 124, 125, 126, 130, 134, 135,
    136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 154, 164,
    169, 170, 171, 172, 177, 178, 179, 180, 181, 182, 183, 186, 187, 188, 189, 190, 191, 192,
    193, 194, 216, 217, 218, 219, 220, 221, 231, 233, 237, 238, 242, 243, 244,
};

// Spreads the list above into one flag per activity type while compiling, so messagesResultSet is
// a single index instead of a search through the list. The size is taken from kActivity, which
// keeps the two tables covering the same range of numbers.
constexpr auto kMessagesResultSet = [] {
  // The empty braces set every flag to false, so an activity type has to be listed to count.
  std::array<bool, std::size(kActivity)> ab{};
  // Type 6 (Create Table) sets ab[6], while 5 (Delete) isn't listed and stays false. A listed
  // number of 251 or more would index past the array during constant evaluation, which stops the
  // build rather than corrupting memory. Order in the list doesn't matter.
  for (uint16_t u : kMessagesResultSetTypes) ab[u] = true;
  return ab;
}();

// One row of the data-type table. The rows are filled by position, so {448, {2, true, false, true,
// "VARCHAR"}} means code 448, a two-byte length, variable length, no precision or scale, bindable.
// The three flags are all bool: reordering them in DataTypeInfo would still compile and silently
// swap their meaning in every row.
struct DataTypeRow {
  // The cooked code: a multiple of 4, below 1024 and greater than the code of the row before. The
  // last assertion on the tables enforces all three.
  uint16_t uCode;
  // dataTypeInfo hands out a reference to this member, so the facts a caller holds stay valid for
  // the life of the program. The code itself isn't part of them.
  DataTypeInfo info;
};

// Ordered by code.
constexpr DataTypeRow kDataTypes[] = {
    {400, {8, true, false, false, "BLOB"}},
    {404, {0, false, false, true, "BLOB"}},
    {408, {2, true, false, true, "LOCATOR(BLOB)"}},
    {412, {0, true, false, false, "BLOB"}},
    {416, {8, true, false, false, "CLOB"}},
    {420, {0, false, false, true, "CLOB"}},
    {424, {2, true, false, true, "LOCATOR(CLOB)"}},
    {428, {0, true, false, false, "CLOB"}},
    {440, {0, true, false, false, "STRUCT"}},
    {448, {2, true, false, true, "VARCHAR"}},
    {452, {0, false, false, true, "CHAR"}},
    {456, {2, true, false, true, "LONG VARCHAR"}},
    {464, {2, true, false, false, "VARGRAPHIC"}},
    {468, {0, false, false, false, "GRAPHIC"}},
    {472, {2, true, false, false, "LONG VARGRAPHIC"}},
    {480, {0, false, false, true, "FLOAT"}},
    {484, {0, false, true, true, "DECIMAL"}},
    {496, {0, false, false, true, "INTEGER"}},
    {500, {0, false, false, true, "SMALLINT"}},
    {504, {2, true, false, false, "ARRAY"}},
    {508, {2, true, false, false, "ARRAY"}},
    {512, {2, true, false, false, "DATASET STORAGE FORMAT AVRO"}},
    {516, {2, true, false, false, "DATASET STORAGE FORMAT CSV"}},
    {600, {0, false, false, true, "BIGINT"}},
    {604, {1, true, true, true, "NUMBER"}},
    {688, {2, true, false, true, "VARBYTE"}},
    {692, {0, false, false, true, "BYTE"}},
    {696, {2, true, false, true, "LONG VARBYTE"}},
    {748, {0, false, false, true, "DATE"}},
    {752, {0, false, false, true, "DATE"}},
    {756, {0, false, false, true, "BYTEINT"}},
    {760, {0, false, true, true, "TIME"}},
    {764, {0, false, true, true, "TIMESTAMP"}},
    {768, {0, false, true, true, "TIME WITH TIME ZONE"}},
    {772, {0, false, true, true, "TIMESTAMP WITH TIME ZONE"}},
    {776, {0, false, false, true, "INTERVAL YEAR"}},
    {780, {0, false, false, true, "INTERVAL YEAR TO MONTH"}},
    {784, {0, false, false, true, "INTERVAL MONTH"}},
    {788, {0, false, false, true, "INTERVAL DAY"}},
    {792, {0, false, false, true, "INTERVAL DAY TO HOUR"}},
    {796, {0, false, false, true, "INTERVAL DAY TO MINUTE"}},
    {800, {0, false, true, true, "INTERVAL DAY TO SECOND"}},
    {804, {0, false, false, true, "INTERVAL HOUR"}},
    {808, {0, false, false, true, "INTERVAL HOUR TO MINUTE"}},
    {812, {0, false, true, true, "INTERVAL HOUR TO SECOND"}},
    {816, {0, false, false, true, "INTERVAL MINUTE"}},
    {820, {0, false, true, true, "INTERVAL MINUTE TO SECOND"}},
    {824, {0, false, true, true, "INTERVAL SECOND"}},
    {832, {0, false, false, true, "PERIOD(DATE)"}},
    {836, {0, false, true, true, "PERIOD(TIME)"}},
    {840, {0, false, true, true, "PERIOD(TIME WITH TIME ZONE)"}},
    {844, {2, false, true, true, "PERIOD(TIMESTAMP)"}},
    {848, {2, false, true, true, "PERIOD(TIMESTAMP WITH TIME ZONE)"}},
    {852, {8, true, false, true, "XML"}},
    {856, {0, true, false, true, "XML"}},
    {860, {2, true, false, true, "LOCATOR(XML)"}},
    {880, {8, true, false, true, "JSON"}},
    {884, {2, true, false, true, "LOCATOR(JSON)"}},
    {888, {0, false, false, true, "JSON"}},
};

// The answer for every code without a row. It has to be an object with static storage, because
// dataTypeInfo returns it by reference just as it does a real row. Its flags are all false, so an
// unknown type counts as not bindable, and its length prefix is 0.
constexpr DataTypeInfo kUnknownDataType = {0, false, false, false, kUnknown};

// Cooked codes have their two low bits cleared and stay below 1024, so a
// code divided by 4 indexes this map of row numbers (0 for none, else
// row + 1).
constexpr size_t kDataTypeSlots = 256;
// Worked out while compiling, so a lookup costs one division and two array reads. VARCHAR has code
// 448 and is row 9 counting from 0, so slot 448 / 4 = 112 holds 10.
constexpr auto kDataTypeSlot = [] {
  // Slots no row claims must stay 0, since dataTypeInfo reads 0 as "no such type".
  std::array<uint8_t, kDataTypeSlots> au{};
  // The 1 added keeps row 0 apart from an empty slot: BLOB, code 400, puts 1 in slot 100. Two
  // codes falling in the same slot would leave only the later row reachable, which the assertion
  // on the codes rules out.
  for (size_t i = 0; i < std::size(kDataTypes); ++i) au[kDataTypes[i].uCode / 4] = uint8_t(i + 1);
  return au;
}();

// Holds the table to the count given in vocab.h. The bound is written in the declaration, so a
// dropped line doesn't change this size: the end is padded with an empty view instead. It is the
// name checks below that notice the shift.
static_assert(std::size(kMessageKind) == 16);
// One entry for each class constant plus the empty entry 0.
static_assert(std::size(kMessageClass) == 3);
// A class's or kind's constant and the name its log lines show are one.
#define CVT_CLASS_NAMED(x) static_assert(kMessageClass[kClass##x] == #x)
// The macro pastes the word onto kClass for the index and quotes it for the text, so this line
// asserts that kMessageClass[kClassRequest] equals "Request". The comparison is of the characters,
// not of pointers. A constant beyond the table fails too, as an out-of-range read isn't a constant
// expression.
CVT_CLASS_NAMED(Request);
CVT_CLASS_NAMED(Response);
#undef CVT_CLASS_NAMED
#define CVT_KIND_NAMED(x) static_assert(kMessageKind[kKind##x] == #x)
// Works as for the classes, with kKind as the prefix: kKindAssign is 1, and entry 1 must read
// "Assign". A kind added to vocab.h needs its own line here, or nothing ties its number to its
// name.
CVT_KIND_NAMED(Assign);
CVT_KIND_NAMED(Reassign);
CVT_KIND_NAMED(Connect);
CVT_KIND_NAMED(Reconnect);
CVT_KIND_NAMED(Start);
CVT_KIND_NAMED(Continue);
CVT_KIND_NAMED(Abort);
CVT_KIND_NAMED(Logoff);
// The constants jump from 8 to 10 here, because kind 9, Test, has a name in the table but no
// constant.
CVT_KIND_NAMED(Config);
CVT_KIND_NAMED(AuthMethods);
CVT_KIND_NAMED(SSO);
// The highest kind with a constant, 13. The two names after it are in the table only.
CVT_KIND_NAMED(Elicit);
#undef CVT_KIND_NAMED
// Flavors 0 to 215 have an entry, and nameOf calls anything from 216 up "unknown".
static_assert(std::size(kFlavor) == 216);
// A flavor's constant and the name its log lines show are one: a wrong
// number in vocab.h fails here, not in a trace read months later.
#define CVT_FLAVOR_NAMED(x) static_assert(kFlavor[x] == #x)
// No prefix is pasted here, since the constant and the logged name are the same word: PCLREQUEST
// is 1, so entry 1 must read "PCLREQUEST". Each flavor constant in vocab.h has a line in this
// list, and a new one needs a line as well.
CVT_FLAVOR_NAMED(PCLREQUEST);
CVT_FLAVOR_NAMED(PCLRUNSTARTUP);
CVT_FLAVOR_NAMED(PCLDATA);
CVT_FLAVOR_NAMED(PCLRESP);
// Entry 5, PCLKEEPRESP, is passed over because it has no constant. This line still catches its
// loss, as PCLABORT would then slide from 6 to 5.
CVT_FLAVOR_NAMED(PCLABORT);
CVT_FLAVOR_NAMED(PCLCANCEL);
CVT_FLAVOR_NAMED(PCLSUCCESS);
CVT_FLAVOR_NAMED(PCLFAILURE);
CVT_FLAVOR_NAMED(PCLRECORD);
CVT_FLAVOR_NAMED(PCLENDSTATEMENT);
CVT_FLAVOR_NAMED(PCLENDREQUEST);
CVT_FLAVOR_NAMED(PCLLOGON);
CVT_FLAVOR_NAMED(PCLLOGOFF);
CVT_FLAVOR_NAMED(PCLUCABORT);
CVT_FLAVOR_NAMED(PCLCONFIGRESP);
CVT_FLAVOR_NAMED(PCLERROR);
CVT_FLAVOR_NAMED(PCLINDICDATA);
CVT_FLAVOR_NAMED(PCLINDICREQ);
CVT_FLAVOR_NAMED(PCLDATAINFO);
CVT_FLAVOR_NAMED(PCLOPTIONS);
CVT_FLAVOR_NAMED(PCLPREPINFO);
CVT_FLAVOR_NAMED(PCLCONNECT);
CVT_FLAVOR_NAMED(PCLLSN);
// The first name after the empty entries 91 to 99. Those blanks hold places: with one of them
// removed, "PCLASSIGN" would sit at 99, entry 100 would read "PCLASSIGNRSP", and this line would
// fail.
CVT_FLAVOR_NAMED(PCLASSIGN);
CVT_FLAVOR_NAMED(PCLASSIGNRSP);
CVT_FLAVOR_NAMED(PCLSESSOPT);
// Guards the two empty entries 123 and 124 in the same way, as PCLPREPINFOX must stay at 125.
CVT_FLAVOR_NAMED(PCLPREPINFOX);
CVT_FLAVOR_NAMED(PCLMULTIVKM);
CVT_FLAVOR_NAMED(PCLSPOPTIONS);
CVT_FLAVOR_NAMED(PCLSSOREQ);
CVT_FLAVOR_NAMED(PCLSSORESP);
CVT_FLAVOR_NAMED(PCLMULTIPARTDATA);
CVT_FLAVOR_NAMED(PCLENDMULTIPARTDATA);
CVT_FLAVOR_NAMED(PCLMULTIPARTINDICDATA);
CVT_FLAVOR_NAMED(PCLENDMULTIPARTINDICDATA);
CVT_FLAVOR_NAMED(PCLMULTIPARTRECORD);
CVT_FLAVOR_NAMED(PCLENDMULTIPARTRECORD);
CVT_FLAVOR_NAMED(PCLDATAINFOX);
CVT_FLAVOR_NAMED(PCLELICITDATA);
CVT_FLAVOR_NAMED(PCLELICITFILE);
CVT_FLAVOR_NAMED(PCLELICITDATARECEIVED);
CVT_FLAVOR_NAMED(PCLBIGRESP);
CVT_FLAVOR_NAMED(PCLBIGKEEPRESP);
CVT_FLAVOR_NAMED(PCLGTWCONFIG);
CVT_FLAVOR_NAMED(PCLCLIENTCONFIG);
CVT_FLAVOR_NAMED(PCLAUTHMECH);
CVT_FLAVOR_NAMED(PCLSTATEMENTINFO);
CVT_FLAVOR_NAMED(PCLSTATEMENTINFOEND);
CVT_FLAVOR_NAMED(PCLRESULTSET);
// Sits at 189, behind the empty entries 181 to 185, 187 and 188, so a miscounted blank among them
// shows up here.
CVT_FLAVOR_NAMED(PCLCLIENTATTRIBUTES);
CVT_FLAVOR_NAMED(PCLSTMTERROR);
CVT_FLAVOR_NAMED(PCLSTMTSTATUS);
// The highest flavor with a constant, 206. The names from 207 to 215 come after the last check, so
// their order has to be verified by eye when the table is edited.
CVT_FLAVOR_NAMED(PCLSECURITYPOLICY);
#undef CVT_FLAVOR_NAMED
// The flag table takes its size from this one, so the count also sets the range messagesResultSet
// accepts: 250 is the last activity type either lookup knows.
static_assert(std::size(kActivity) == 251);
// This array has no written bound, so its size is the true number of listed types. A number lost
// or repeated while editing fails here, and a deliberate change to the list must change the 92
// too.
static_assert(std::size(kMessagesResultSetTypes) == 92);
// The slot map stores row + 1 in a byte. At the 254 rows allowed, the largest number stored is
// 254; a 256th row would wrap to 0 and pass for an empty slot.
static_assert(std::size(kDataTypes) < 255);
// Checks, while compiling, what the slot map and dataTypeInfo take for granted about the codes. A
// false result stops the build, so neither needs a check of the rows at run time.
static_assert([] {
  for (size_t i = 0; i < std::size(kDataTypes); ++i) {
    // A code such as 450 would share slot 112 with 448, yet dataTypeInfo would refuse it for its
    // low bits, leaving a row nobody can reach and hiding VARCHAR. A code of 1024 would need slot
    // 256, one past the end.
    if (kDataTypes[i].uCode % 4 != 0 || kDataTypes[i].uCode / 4 >= kDataTypeSlots) return false;
    // The comparison is strict, so a code entered twice is refused along with one out of order.
    // The first row has no predecessor, hence the test of i.
    if (i > 0 && kDataTypes[i - 1].uCode >= kDataTypes[i].uCode) return false;
  }
  return true;
}());

}  // namespace

// constinit makes the compiler prove that the span needs no code at startup, so initializers in
// other source files can use it whatever order they run in. A const at namespace scope would be
// private to this file but for the extern declaration in vocab.h, which has to be included first.
constinit const std::span<const std::string_view> MESSAGE_KIND{kMessageKind};
// The span takes its length from the array, so nameOf learns the limit of each table without being
// told a count.
constinit const std::span<const std::string_view> MESSAGE_CLASS{kMessageClass};
// Take bit 0x8000 off before looking up: flavor 8 gives "PCLSUCCESS", but 0x8008 is far past the
// end and gives "unknown".
constinit const std::span<const std::string_view> FLAVOR{kFlavor};
// Indexed by the same activity type that messagesResultSet takes.
constinit const std::span<const std::string_view> ACTIVITY{kActivity};

// The number is taken as 64 bits wide so that a larger value from a caller isn't cut down to one
// that happens to have a name. The view returned points at constant text and can be kept. In
// FLAVOR, 8 gives "PCLSUCCESS", while 91 (an empty entry) and 216 (past the end) both give
// "unknown".
std::string_view nameOf(std::span<const std::string_view> aTable, uint64_t uNumber) {
  // The bound is tested first because the second test reads the entry, and indexing a span past
  // its end is undefined.
  if (uNumber >= aTable.size() || aTable[uNumber].empty()) return kUnknown;
  return aTable[uNumber];
}

// Reads only the second and third bytes, and always joins two words: a kind of 20 with a class of
// 1 gives "unknown Request". An empty result therefore means one thing only, that the message was
// too short.
std::string MessageTitle(plat::ByteView abMessage) {
  // This also keeps the two reads below within the message.
  if (abMessage.size() < 52) return {};
  // The kind uses its whole byte, unlike the class, so a value of 16 or more is simply unknown.
  std::string_view sKind = nameOf(MESSAGE_KIND, abMessage[2]);
  // The top bit isn't part of the class. With it set, a response arrives as 0x82, and 0x82 & 0x7F
  // = 2 gives "Response"; unmasked, 130 would be past the table.
  std::string_view sClass = nameOf(MESSAGE_CLASS, abMessage[1] & 0x7F);
  std::string s;
  // The exact final length, so the appends don't have to grow the string: "Start Request" is 5 + 1
  // + 7 = 13.
  s.reserve(sKind.size() + 1 + sClass.size());
  s.append(sKind).append(" ").append(sClass);
  return s;
}

// Takes the number as it comes, with no need for the caller to check its range: 6 gives true,
// while 1 (Select) and 251 (past the table) give false.
bool messagesResultSet(uint32_t uActivityType) {
  // The bound must stay on the left, since it decides whether the flag may be read at all.
  return uActivityType < kMessagesResultSet.size() && kMessagesResultSet[uActivityType];
}

// Never fails: a code without a row gets kUnknownDataType. The result refers to constant data, so
// it can be held without copying. The caller must cook the code first, because a code with a low
// bit set isn't rounded down here but treated as unknown.
const DataTypeInfo& dataTypeInfo(uint16_t uCookedDataType) {
  // 449 is refused since 449 % 4 = 1; without that test it would pass for 448. 1024 is refused
  // since 1024 / 4 = 256 lies past the last slot.
  if (uCookedDataType % 4 != 0 || uCookedDataType / 4 >= kDataTypeSlots) return kUnknownDataType;
  uint8_t uSlot = kDataTypeSlot[uCookedDataType / 4];
  // For 448, slot 112 holds 10, so row 9, VARCHAR, is returned. A slot of 0 has to be caught
  // before the subtraction, which would otherwise give row -1.
  return uSlot == 0 ? kUnknownDataType : kDataTypes[uSlot - 1].info;
}

}  // namespace corvantasql
