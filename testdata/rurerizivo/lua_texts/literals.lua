-- every literal form the grammar has
s = {
	single = 'a \'quoted\' word',
	double = "tab\tnewline\nbell\a\\back",
	escapes = "\x41\66\067\u{E9}\u{1F600}\z
	           joined",
	continued = "one\
two",
	long = [[
first newline dropped
second]],
	level = [==[ has ]] and ]=] inside ]==],
	["key with spaces"] = 1,
	[ "quoted" ] = 2,
	hex = 0xFF, hexfloat = 0x1p4, negative = -42, negfloat = -0.5,
	exponent = 1e3, small = 2.5E-3, plain = 3., dot = .5,
	huge = 9223372036854775807, overflow = 9223372036854775808,
	wrapped = 0xFFFFFFFFFFFFFFFF, min = -9223372036854775808,
	big = 1e999, nothing = nil, yes = true, no = false;
	list = { 1, nil, 3; "four", { five = 5 } },
	trailing_nil = { 1, 2, nil },
	leading_nil = { nil, nil, 3 },
	keyed = { [1] = "a", [2] = "b", [4] = "d" },
	mixed = { "list", [1] = "keyed" },
	overridden = { [1] = "keyed", "list" },
	float_key = { [1.0] = "one", [2] = "two" },
	empty_list = { nil },
	deep = { { { { "bottom" } } } },
	--[[ a long
	comment ]] after = "comment",
	--[==[ another ]==]
}
