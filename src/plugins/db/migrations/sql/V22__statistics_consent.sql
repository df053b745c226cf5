-- The analytics consent per owner; local to the device, not synced.

CREATE TABLE statistics_consent (
    id UUID PRIMARY KEY,
    user_id UUID,
    granted BOOLEAN NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- A unique index never sees two NULL owners as equal; the constant key gives
-- the anonymous owner a single row.
CREATE UNIQUE INDEX statistics_consent_owned_unique ON statistics_consent (user_id)
    WHERE user_id IS NOT NULL;
CREATE UNIQUE INDEX statistics_consent_anonymous_unique ON statistics_consent ((true))
    WHERE user_id IS NULL;

SELECT pool_change_attach_table('public.statistics_consent'::regclass, 'pool.statisticsConsent', false,
    'id', 'user_id',
    ARRAY['id', 'user_id', 'granted', 'updated_at']::text[]);

SELECT client_ensure_updated_at_triggers();
