// Common fixture of the stand-in's tests: a clean capture and fault plan, and an empty contract
// log at the end of every test.
#pragma once

#include <gtest/gtest.h>

#include "c4d.h"
#include "sorvane/hostcontrol.h"

class HostTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		sorvanehost::ResetCapture();
		sorvanehost::ClearPlugins();
		sorvanehost::ResetLoggers();
		sorvanehost::ResetMenus();
	}

	void TearDown() override
	{
		for (BaseDocument* d : sorvanehost::GetDocuments())
			BaseDocument::Free(d);
		sorvanehost::SetActiveDocument(nullptr);
		sorvanehost::ClearFaults();
		sorvanehost::ClearPlugins();
		if (expectMisuse)
			sorvanehost::ClearContractLog();
		EXPECT_TRUE(sorvanehost::GetContractLog().empty()) << sorvanehost::GetContractLog().front();
	}

	// Expects exactly one misuse note containing text, and clears the log.
	void ExpectMisuse(const std::string& text)
	{
		const auto log = sorvanehost::GetContractLog();
		ASSERT_EQ(log.size(), 1u);
		EXPECT_NE(log[0].find(text), std::string::npos) << log[0];
		sorvanehost::ClearContractLog();
	}

	Bool expectMisuse = false;
};
